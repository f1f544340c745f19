// Zembra::FHUtils::Blocking: switch a descriptor between blocking and
// non-blocking mode.  Failures raise IO::FcntlError.
#pragma once

namespace Zembra::FHUtils::Blocking {

int set_non_blocking(int fd);  // answers 1
int set_blocking(int fd);      // answers 1
// 1 when O_NONBLOCK is not set, else 0.
int is_set_to_block(int fd);
int _get_fl_flags(int fd);

}  // namespace Zembra::FHUtils::Blocking
