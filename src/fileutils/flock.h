// Zembra::FileUtils::Flock: an advisory flock(2) lock on an open file, as an
// object that remembers the process that locked it.  Only that process may
// lock it again or release it; its destruction unlocks in that process only,
// so a forked child that drops its copy (or exits) leaves the parent's lock
// in place.  A child that drops its copy closes its descriptor, so it does
// not keep the lock once the owner has gone.  A busy non-blocking lock is
// answered with false.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fileutils/fd.h"

namespace Zembra::FileUtils {

class Flock {
 public:
  // Lock words are the names of the lock constants without this prefix:
  // "SH", "EX", "NB", "UN".
  static constexpr std::string_view kLockPrefix = "LOCK_";

  // The lock operation of `words` on `handle`.  On success the descriptor
  // moves into the answered lock object, owned by this process; when a
  // non-blocking lock is busy the answer is nothing and `handle` is left as
  // it was.  Other failures raise IO::FlockError (path, error, operation).
  static std::optional<Flock> flock(Fd& handle, const std::vector<std::string>& words);

  // A handle that is not locked yet; `flock` on it makes it a lock object.
  explicit Flock(Fd handle);
  Flock(Flock&& other) noexcept;
  Flock& operator=(Flock&& other) noexcept;
  Flock(const Flock&) = delete;
  Flock& operator=(const Flock&) = delete;
  ~Flock();

  // Locks, relocks or unlocks; true on success, false when a non-blocking
  // lock is busy.  Refused (plain error) on an object of another process.
  bool flock(const std::vector<std::string>& words);

  int fd() const { return fd_.get(); }
  // The process that owns the lock, 0 while the handle was never locked.
  pid_t pid() const { return pid_; }
  bool owned_here() const;

  // The numeric lock operation of the words ("EX", "NB" -> LOCK_EX|LOCK_NB).
  static int operation_of(const std::vector<std::string>& words);
  // The file's path as the kernel names it (/proc/self/fd); "" when unknown.
  static std::string path_of_fd(int fd);

 private:
  void destroy();

  Fd fd_;
  pid_t pid_ = 0;
  pid_t creator_ = 0;
};

}  // namespace Zembra::FileUtils
