#include "config/httpd_vq4.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "errors/errno_guard.h"
#include "errors/exception.h"

namespace Zembra::Config::Httpd::VQ4 {

namespace {
std::optional<int> kept;
}  // namespace

int _is_vq4() {
  ErrnoGuard guard;
  struct stat st {};
  if (::stat(_FLAG_FILE.c_str(), &st) == 0) return 1;
  int err = errno;
  if (err == ENOENT || err == ENOTDIR) return 0;
  throw Exception::create("IO::StatError", {{"path", _FLAG_FILE}, {"error", std::to_string(err)}});
}

int is_vq4() {
  if (!kept) kept = _is_vq4();
  return *kept;
}

void reset_cache() { kept.reset(); }

}  // namespace Zembra::Config::Httpd::VQ4
