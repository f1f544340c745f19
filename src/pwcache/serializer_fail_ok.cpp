#include "pwcache/serializer_fail_ok.h"

#include <fcntl.h>
#include <unistd.h>

#include "data/json.h"
#include "errors/exception.h"
#include "errors/errno_guard.h"

namespace Zembra::AdminBin::Serializer::FailOK {

bool LoadModule() { return true; }

std::optional<Data::Value> LoadFile(int fd, std::string_view path) {
  if (fd < 0) return std::nullopt;
  // SafeLoadFile reads at most MAX_LOAD_LENGTH bytes: a file cut there is
  // no valid JSON and comes back as nothing.
  static_assert(kMaxFileLength == JSON::MAX_LOAD_LENGTH);
  ErrnoGuard keep;
  try {
    auto no_traces = Zembra::Exception::get_stack_trace_suppressor();
    return JSON::SafeLoadFile(fd, path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Data::Value> LoadFile(const std::string& path) {
  ErrnoGuard keep;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  auto out = LoadFile(fd, path);
  ::close(fd);
  return out;
}

}  // namespace Zembra::AdminBin::Serializer::FailOK
