#include "fileutils/flock.h"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include <fmt/format.h>

#include "errors/errno_guard.h"
#include "errors/exception.h"
#include "posix/fcntl_constants.h"
#include "logging/debug.h"

namespace Zembra::FileUtils {


int Flock::operation_of(const std::vector<std::string>& words) {
  std::vector<std::string> names;
  names.reserve(words.size());
  for (const auto& w : words) names.push_back(std::string(kLockPrefix) + w);
  return Fcntl::or_flags(names);
}

std::string Flock::path_of_fd(int fd) {
  if (fd < 0) return "";
  if (fd == 0) return "0";
  ErrnoGuard keep;
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), buf, PATH_MAX);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

namespace {

// One flock(2) call: true on success, false when a non-blocking lock is busy.
bool do_flock(int fd, int op) {
  ErrnoGuard keep;
  if (::flock(fd, op) == 0) return true;
  int err = errno;
  if (err == EWOULDBLOCK && (op & LOCK_NB)) return false;
  throw Exception::create("IO::FlockError", {{"path", Flock::path_of_fd(fd)},
                                             {"error", std::to_string(err)},
                                             {"operation", std::to_string(op)}});
}

}  // namespace

std::optional<Flock> Flock::flock(Fd& handle, const std::vector<std::string>& words) {
  int op = operation_of(words);
  if (!do_flock(handle.get(), op)) return std::nullopt;
  Flock lock(std::move(handle));
  lock.pid_ = ::getpid();
  return lock;
}

Flock::Flock(Fd handle) : fd_(std::move(handle)), creator_(::getpid()) {}

Flock::Flock(Flock&& other) noexcept
    : fd_(std::move(other.fd_)), pid_(std::exchange(other.pid_, 0)), creator_(std::exchange(other.creator_, 0)) {}

Flock& Flock::operator=(Flock&& other) noexcept {
  if (this != &other) {
    destroy();
    fd_ = std::move(other.fd_);
    pid_ = std::exchange(other.pid_, 0);
    creator_ = std::exchange(other.creator_, 0);
  }
  return *this;
}

Flock::~Flock() { destroy(); }

bool Flock::owned_here() const { return pid_ != 0 && pid_ == ::getpid(); }

bool Flock::flock(const std::vector<std::string>& words) {
  pid_t me = ::getpid();
  if (pid_ != 0 && pid_ != me)
    throw Exception::create_base_raw(fmt::format(
        "The lock on descriptor {} belongs to process {}; process {} may not use it.", fd_.get(), pid_, me));
  if (pid_ == 0 && creator_ != me)
    throw Exception::create_base_raw(fmt::format(
        "The handle of descriptor {} was made by process {}; process {} may not lock it.", fd_.get(), creator_, me));
  int op = operation_of(words);
  if (!do_flock(fd_.get(), op)) return false;
  pid_ = me;
  return true;
}

void Flock::destroy() {
  pid_t me = ::getpid();
  bool mine = pid_ != 0 ? pid_ == me : creator_ == me;
  if (!mine) {
    // Another process's lock: no unlock (that would release the owner's
    // lock, which lives on the shared open file), but our copy of the
    // descriptor is closed, so that the lock goes when its owner does.
    ErrnoGuard keep;
    fd_.reset();
    pid_ = creator_ = 0;
    return;
  }
  ErrnoGuard keep;
  if (pid_ != 0 && fd_.valid() && ::flock(fd_.get(), LOCK_UN) != 0 && fd_.get() != 0)
    Debug::log_warn(fmt::format("Unlocking descriptor {} failed: {}", fd_.get(), errno_text(errno)));
  fd_.reset();
  pid_ = creator_ = 0;
}

}  // namespace Zembra::FileUtils
