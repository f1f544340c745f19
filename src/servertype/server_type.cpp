/*
 * Decides the edition from an override or a marker file, looked up anew on each call without an
 * override, and leaves errno unchanged when the marker is absent.
 */
#include "servertype/server_type.h"

#include <sys/stat.h>

#include <cerrno>

#include "errors/exception.h"

namespace Zembra::Server::Type {

int is_lumbra() {
  if (LUMBRA_MODE) return *LUMBRA_MODE;
  int saved = errno;
  struct stat st;
  if (::stat(LUMBRA_MARKER.c_str(), &st) == 0) return 1;
  int err = errno;
  errno = saved;
  if (err == ENOENT) return 0;
  throw Exception::create("IO::StatError", {{"path", LUMBRA_MARKER}, {"error", std::to_string(err)}});
}

}  // namespace Zembra::Server::Type
