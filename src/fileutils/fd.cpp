#include "fileutils/fd.h"

#include <unistd.h>

#include <cerrno>

namespace Zembra::FileUtils {

void Fd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) {
    int saved = errno;
    ::close(fd_);
    errno = saved;
  }
  fd_ = fd;
}

int Fd::close() {
  if (fd_ < 0) return 0;
  int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? 0 : errno;
}

}  // namespace Zembra::FileUtils
