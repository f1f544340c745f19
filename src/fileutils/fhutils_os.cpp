#include "fileutils/fhutils_os.h"

#include <fcntl.h>

#include <cerrno>

namespace Zembra::FHUtils::OS {

bool is_os_filehandle(std::FILE* stream) {
  if (!stream) return false;
  int saved = errno;
  int fd = ::fileno(stream);
  errno = saved;
  return fd != -1;
}

bool is_os_filehandle(int fd) {
  if (fd < 0) return false;
  int saved = errno;
  bool open = ::fcntl(fd, F_GETFD) != -1;
  errno = saved;
  return open;
}

}  // namespace Zembra::FHUtils::OS
