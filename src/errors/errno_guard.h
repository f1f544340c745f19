// Zembra::ErrnoGuard: keeps errno as the caller left it.  A function that
// makes system calls for its caller holds one for its whole body, so that a
// success or a raised exception leaves errno unchanged; the error number of
// a failure travels in the exception instead.
#pragma once

#include <cerrno>

namespace Zembra {

class ErrnoGuard {
 public:
  ErrnoGuard() noexcept : saved_(errno) {}
  ~ErrnoGuard() { errno = saved_; }
  ErrnoGuard(const ErrnoGuard&) = delete;
  ErrnoGuard& operator=(const ErrnoGuard&) = delete;
  int saved() const noexcept { return saved_; }

 private:
  int saved_;
};

}  // namespace Zembra
