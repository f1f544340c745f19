#include "fileutils/fhutils_blocking.h"

#include <fcntl.h>

#include "posix/autodie.h"

namespace Zembra::FHUtils::Blocking {

int _get_fl_flags(int fd) { return Autodie::fcntl(fd, F_GETFL, 0); }

int set_non_blocking(int fd) {
  Autodie::fcntl(fd, F_SETFL, _get_fl_flags(fd) | O_NONBLOCK);
  return 1;
}

int set_blocking(int fd) {
  Autodie::fcntl(fd, F_SETFL, _get_fl_flags(fd) & ~O_NONBLOCK);
  return 1;
}

int is_set_to_block(int fd) { return (_get_fl_flags(fd) & O_NONBLOCK) ? 0 : 1; }

}  // namespace Zembra::FHUtils::Blocking
