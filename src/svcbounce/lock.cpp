#include "svcbounce/lock.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "errors/exception.h"
#include "services/validate_service.h"
#include "svcbounce/factory.h"

namespace Zembra::SvcBounce {

std::string LOCK_BASE = "/run/svcbounce_lock";
int lock_wait_seconds = 196;

namespace {

constexpr const char* kNoServiceMessage = "A run lock needs a service name.";
constexpr const char* kTimeoutMessage = "The run lock of the service was not obtained in time.";
constexpr const char* kInvalidNameTemplate = "“[_1]” is not a valid service name.";
constexpr size_t kMaxServiceNameLength = 255;
constexpr const char* kNotRegularTemplate = "The lock file “{}” is not a regular file.";

// Descriptors of the run locks that this process holds, for the signal
// handler and for forked children.
constexpr int kSlots = 16;
volatile sig_atomic_t g_fds[kSlots] = {-1, -1, -1, -1, -1, -1, -1, -1,
                                       -1, -1, -1, -1, -1, -1, -1, -1};
volatile pid_t g_owner = 0;

void child_after_fork() {
  // The child never owns the parent's locks: drop its copies now so that a
  // child that lives on does not keep the service locked.
  for (int i = 0; i < kSlots; ++i) {
    int fd = g_fds[i];
    if (fd >= 0) ::close(fd);
    g_fds[i] = -1;
  }
}

void remember(int fd) {
  static bool registered = [] {
    ::pthread_atfork(nullptr, nullptr, child_after_fork);
    return true;
  }();
  (void)registered;
  g_owner = ::getpid();
  for (int i = 0; i < kSlots; ++i)
    if (g_fds[i] < 0) {
      g_fds[i] = fd;
      return;
    }
}

void forget(int fd) {
  for (int i = 0; i < kSlots; ++i)
    if (g_fds[i] == fd) g_fds[i] = -1;
}

bool is_valid_service_name(const std::string& name) {
  return name.size() <= kMaxServiceNameLength && Validate::Service::is_valid(name);
}

long monotonic_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return long(ts.tv_sec);
}

void pause_seconds(double s) {
  timespec ts{time_t(s), long((s - double(time_t(s))) * 1e9)};
  ::nanosleep(&ts, nullptr);  // a signal ends the pause early
}

// The lock directory, created with mode 0700 when missing; refused when it
// is not a real directory of root's that only root may write.
void ensure_lock_dir() {
  struct stat st{};
  if (::lstat(LOCK_BASE.c_str(), &st) != 0) {
    if (errno != ENOENT)
      throw std::runtime_error(fmt::format("The lock directory “{}” cannot be read: {}", LOCK_BASE,
                                           errno_text(errno)));
    if (::mkdir(LOCK_BASE.c_str(), 0700) != 0 && errno != EEXIST)
      throw std::runtime_error(fmt::format("The lock directory “{}” cannot be created: {}", LOCK_BASE,
                                           errno_text(errno)));
    if (::lstat(LOCK_BASE.c_str(), &st) != 0)
      throw std::runtime_error(fmt::format("The lock directory “{}” cannot be read: {}", LOCK_BASE,
                                           errno_text(errno)));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022))
    throw std::runtime_error(fmt::format(
        "The lock directory “{}” is not a directory of the superuser's that only it may write.",
        LOCK_BASE));
}

}  // namespace

std::string get_run_lock_file_for_service(const std::string& service) {
  if (!is_valid_service_name(service))
    throw Exception::create("InvalidParameter", kInvalidNameTemplate, {service}, {{"value", service}});
  // Named by the service's key, as its class is: names that differ only in
  // letter case or in "-", "." and "@" against "_" reach one class, and so
  // must share one lock.
  return LOCK_BASE + kLockSeparator + Factory::service_key(service);
}

std::optional<FileUtils::Flock> _wait_for_ex_lock(FileUtils::Fd& handle, int seconds) {
  long end = monotonic_seconds() + seconds;
  while (monotonic_seconds() < end) {
    if (auto lock = FileUtils::Flock::flock(handle, {"EX", "NB"})) return lock;
    pause_seconds(kLockPollSeconds);
  }
  return std::nullopt;
}

std::shared_ptr<Lock> Lock::create(const std::string& service) {
  if (service.empty()) throw std::runtime_error(kNoServiceMessage);
  std::string path = get_run_lock_file_for_service(service);
  ensure_lock_dir();
  // Opened without blocking, so that a FIFO or a device planted at the path
  // cannot stop the run in the open itself; only a regular file is taken,
  // and its descriptor then blocks again.
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int err = errno;
    struct stat lst{};
    if (err == ENXIO || (::lstat(path.c_str(), &lst) == 0 && !S_ISREG(lst.st_mode) && !S_ISLNK(lst.st_mode)))
      throw std::runtime_error(fmt::format(kNotRegularTemplate, path));
    throw std::runtime_error(fmt::format("The lock file “{}” cannot be opened: {}", path, errno_text(err)));
  }
  FileUtils::Fd handle(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) throw std::runtime_error(fmt::format(kNotRegularTemplate, path));
  int fl = ::fcntl(fd, F_GETFL);
  if (fl == -1 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == -1)
    throw std::runtime_error(fmt::format("The lock file “{}” cannot be opened: {}", path, errno_text(errno)));
  auto lock = _wait_for_ex_lock(handle, lock_wait_seconds);
  if (!lock) throw std::runtime_error(kTimeoutMessage);
  remember(lock->fd());
  return std::shared_ptr<Lock>(new Lock(std::move(path), std::move(*lock)));
}

Lock::Lock(std::string path, FileUtils::Flock lock) : path_(std::move(path)), lock_(std::move(lock)) {}

Lock::~Lock() { release(); }

int Lock::release() {
  if (lock_ && lock_->owned_here()) forget(lock_->fd());
  lock_.reset();  // unlocks and closes in the process that took it
  return 1;
}

void unlock_all_from_signal_handler() noexcept {
  if (g_owner != ::getpid()) return;
  for (int i = 0; i < kSlots; ++i) {
    int fd = g_fds[i];
    if (fd >= 0) ::flock(fd, LOCK_UN);
  }
}

}  // namespace Zembra::SvcBounce
