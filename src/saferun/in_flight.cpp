#include "saferun/in_flight.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "saferun/fd_io.h"

namespace Zembra::SafeRun::InFlight {

namespace {

struct Seat {
  std::atomic<pid_t> owner{0};  // the process that entered the child; 0: free
  std::atomic<pid_t> pid{0};
  std::atomic<bool> group{false};
};
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the table is read by signal handlers");

Seat g_seats[kSeats];

// A seat is taken in two steps: `owner` is claimed first (with 0 in `pid`,
// a seat that a handler passes over), the child written after it.
constexpr pid_t kClaimed = -1;

void pause_a_moment() noexcept {
  timespec ts{0, 10 * 1000 * 1000};
  ::nanosleep(&ts, nullptr);
}

}  // namespace

int enter(pid_t pid, bool group) noexcept {
  if (pid <= 0) return -1;
  const pid_t me = ::getpid();
  for (int i = 0; i < kSeats; ++i) {
    Seat& s = g_seats[i];
    pid_t current = s.owner.load();
    // Free, or a seat of the process we were forked from: ours to take.
    if (current == me || current == kClaimed) continue;
    if (!s.owner.compare_exchange_strong(current, kClaimed)) continue;
    s.pid.store(0);
    s.group.store(group);
    s.pid.store(pid);
    s.owner.store(me);
    return i;
  }
  return -1;
}

void leave(int seat) noexcept {
  if (seat < 0 || seat >= kSeats) return;
  Seat& s = g_seats[seat];
  if (s.owner.load() != ::getpid()) return;
  s.pid.store(0);
  s.owner.store(0);
}

void forget(pid_t pid) noexcept {
  if (pid <= 0) return;
  const pid_t me = ::getpid();
  for (auto& s : g_seats)
    if (s.owner.load() == me && s.pid.load() == pid) s.pid.store(0);
}

bool listed(pid_t pid) noexcept {
  if (pid <= 0) return false;
  const pid_t me = ::getpid();
  for (auto& s : g_seats)
    if (s.owner.load() == me && s.pid.load() == pid) return true;
  return false;
}

StartGuard::StartGuard() noexcept {
  sigset_t ending;
  ::sigemptyset(&ending);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaddset(&ending, sig);
  active_ = ::sigprocmask(SIG_BLOCK, &ending, &before_) == 0;
}

StartGuard::~StartGuard() {
  if (active_) ::sigprocmask(SIG_SETMASK, &before_, nullptr);
}

void StartGuard::release_in_child() const noexcept {
  if (active_) ::sigprocmask(SIG_SETMASK, &before_, nullptr);
}

void end_all_from_signal_handler(double grace_seconds) noexcept {
  const int saved_errno = errno;
  const pid_t me = ::getpid();
  // What this process has in flight, copied once.
  pid_t pids[kSeats];
  bool groups[kSeats];
  bool reaped[kSeats];
  bool done[kSeats];  // reaped, and its group empty: its numbers may be anybody's now
  int n = 0;
  for (auto& s : g_seats) {
    if (s.owner.load() != me) continue;
    const pid_t pid = s.pid.load();
    if (pid <= 0) continue;
    pids[n] = pid;
    groups[n] = s.group.load();
    reaped[n] = false;
    done[n] = false;
    ++n;
  }
  auto signal_all = [&](int sig) {
    for (int i = 0; i < n; ++i) {
      if (done[i]) continue;
      if (groups[i]) ::kill(-pids[i], sig);
      // Also the child itself, should it have left its group.
      if (!reaped[i]) ::kill(pids[i], sig);
    }
  };
  // Whether everything of entry I has gone: the child reaped, and no
  // member of its group left.
  auto gone = [&](int i) {
    if (done[i]) return true;
    if (!reaped[i]) {
      int status = 0;
      pid_t r = ::waitpid(pids[i], &status, WNOHANG);
      if (r == pids[i] || (r < 0 && errno == ECHILD)) reaped[i] = true;
    }
    if (!reaped[i]) return false;
    done[i] = !groups[i] || (::kill(-pids[i], 0) != 0 && errno == ESRCH);
    return done[i];
  };
  signal_all(SIGTERM);
  // FdIo::monotonic_now() reads the clock only: safe in a handler.
  const double deadline = FdIo::monotonic_now() + grace_seconds;
  for (;;) {
    bool all_gone = true;
    for (int i = 0; i < n; ++i) all_gone = gone(i) && all_gone;
    if (all_gone) break;
    if (FdIo::monotonic_now() >= deadline) {
      signal_all(SIGKILL);
      break;
    }
    pause_a_moment();
  }
  errno = saved_errno;
}

}  // namespace Zembra::SafeRun::InFlight
