// Zembra::SvcBounce::Lock: the per-service run lock.  An exclusive advisory
// lock on the service's lock file, polled every 0.25 s for at most 196 s,
// held from the building of the service object until it goes away, and
// released (unlocked, not only closed) only in the process that took it.
//
// The lock files live in a directory of root's (mode 0700, created when
// missing, refused when it is not a real directory owned by root or is
// writable by others); they are opened with O_NOFOLLOW and O_CLOEXEC, so
// programs that the run starts never inherit the lock, and without blocking,
// so that a FIFO planted at the path is refused (only a regular file is
// taken) instead of stopping the run in the open.  A child forked by
// the run closes its copies of the descriptor at once, so a child that
// outlives the run never keeps the service locked.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "fileutils/fd.h"
#include "fileutils/flock.h"
#include "servicemanager/restart_library.h"

namespace Zembra::SvcBounce {

// The lock directory (one lock file per service in it) and the separator
// before the service name.
extern std::string LOCK_BASE;
inline constexpr char kLockSeparator = '/';
// Seconds that a run waits for the lock, and the pause between attempts.
extern int lock_wait_seconds;
inline constexpr double kLockPollSeconds = 0.25;

class Lock : public ServiceManager::RunLock {
 public:
  // Takes the lock of `service`, waiting for it.  Throws on failure.
  static std::shared_ptr<Lock> create(const std::string& service);

  ~Lock() override;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  int release() override;
  const std::string& path() const { return path_; }
  bool held() const { return lock_.has_value(); }

 private:
  Lock(std::string path, FileUtils::Flock lock);
  std::string path_;
  std::optional<FileUtils::Flock> lock_;
};

// The lock file path of a service, named by the service's key
// (Factory::service_key); throws the invalid-parameter exception for a name
// that is not a valid service name.
std::string get_run_lock_file_for_service(const std::string& service);

// Polls for the exclusive lock on `handle` for at most `seconds` (whole
// seconds of the monotonic clock).  The lock object once it is held (the
// descriptor moves into it), nothing when the time is up.
std::optional<FileUtils::Flock> _wait_for_ex_lock(FileUtils::Fd& handle, int seconds);

// For the SIGTERM handler: unlocks every run lock that this process took.
// Async-signal-safe.
void unlock_all_from_signal_handler() noexcept;

}  // namespace Zembra::SvcBounce
