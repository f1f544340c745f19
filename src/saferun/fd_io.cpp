/*
 * Wraps the descriptor and child-wait system calls with EINTR retries, deadlines and error
 * reporting. Time limits are turned into points on the monotonic clock, so an interrupted wait
 * resumes with the time left. Waiting for a child has two stages: ended_unreaped looks without
 * reaping, then reap_ended collects the status and drops the run from InFlight.
 */
#include "saferun/fd_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "errors/exception.h"
#include "saferun/in_flight.h"

namespace Zembra::SafeRun::FdIo {

double monotonic_now() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
    throw Exception::create("IO::FcntlError", {{"error", std::to_string(errno)}});
}

namespace {

int poll_ms(double seconds) {
  if (seconds <= 0) return 0;
  // Rounding up turns 0.0004 s into 1 ms; rounding down would give 0 and make callers spin until
  // the deadline. Large values are capped at what poll accepts.
  double ms = std::ceil(seconds * 1000.0);
  return ms > 2147483647.0 ? 2147483647 : static_cast<int>(ms);
}

[[noreturn]] void throw_write_error(size_t left, int err) {
  throw Exception::create("IO::WriteError",
                          {{"length", std::to_string(left)}, {"error", std::to_string(err)}});
}

}  // namespace

void write_all(int fd, std::string_view data, double limit) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      // The deadline is fixed before the inner loop so that signals can't extend a wait. Each new
      // EAGAIN starts a fresh one, so the whole write may take longer than limit.
      double deadline = limit > 0 ? monotonic_now() + limit : 0;
      for (;;) {
        int r = ::poll(&p, 1, limit > 0 ? poll_ms(deadline - monotonic_now()) : -1);
        // Error and hang-up events end the wait too; the next write then reports the actual error.
        if (r > 0) break;
        if (r == 0) throw_write_error(data.size(), ETIMEDOUT);
        if (errno != EINTR) throw_write_error(data.size(), errno);
      }
      continue;
    }
    // A write that returns 0 sets no errno, so EIO stands in for it.
    throw_write_error(data.size(), n == 0 ? EIO : errno);
  }
}

int close_fd(int& fd) {
  if (fd < 0) return 0;
  int r = ::close(fd);
  fd = -1;
  return r;
}

int above_stdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  // The 3 is the lowest number the duplicate may get. The old descriptor is closed whether or not
  // this works, and errno is kept across that close.
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

void make_pipe(int fds[2]) {
  int err = 0;
  if (::pipe2(fds, O_CLOEXEC) < 0) {
    err = errno;
  } else {
    fds[0] = above_stdio(fds[0]);
    if (fds[0] < 0) err = errno;
    // The second end is moved even if the first failed, so cleanup below finds each end either
    // valid or -1. The first error is the one reported.
    fds[1] = above_stdio(fds[1]);
    if (fds[1] < 0 && !err) err = errno;
    if (err) {
      if (fds[0] >= 0) ::close(fds[0]);
      if (fds[1] >= 0) ::close(fds[1]);
    }
  }
  if (err)
    throw Exception::create("IO::FcntlError", "The system failed to create a pipe: [_1]",
                            {errno_text(err)}, {{"error", std::to_string(err)}});
}

std::optional<bool> ended_unreaped(pid_t pid, bool block) {
  for (;;) {
    siginfo_t info{};
    int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
    // With WNOHANG, waitid also returns 0 when the child is still running. The zeroed info then
    // leaves si_pid at 0, which compares as false.
    if (r == 0) return info.si_pid == pid;
    if (errno != EINTR) return std::nullopt;
  }
}

namespace {

// Reaps our ended child `pid`.  The signals that end the command are held
// back meanwhile, and the child leaves the list of runs in flight in the
// same step: a handler never signals a reaped pid, which may by then be
// another process's.
std::optional<int> reap_ended(pid_t pid) {
  InFlight::StartGuard hold;
  InFlight::forget(pid);
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

}  // namespace

std::optional<int> wait_child(pid_t pid, std::optional<double> limit) {
  if (!limit) {
    if (ended_unreaped(pid, true) != std::optional<bool>(true)) return std::nullopt;
    return reap_ended(pid);
  }
  double deadline = monotonic_now() + *limit;
  // A pidfd becomes readable when the child ends; our unreaped child's pid
  // cannot be reused, so opening it by pid is safe.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  std::optional<int> status;
  for (;;) {
    // The child is checked before the time, so a limit of 0 still collects one that has already
    // ended.
    std::optional<bool> ended = ended_unreaped(pid, false);
    if (!ended) break;
    if (*ended) {
      status = reap_ended(pid);
      break;
    }
    double left = deadline - monotonic_now();
    if (left <= 0) break;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, poll_ms(left));
    } else {
      // Without a pidfd the child is checked every 10 ms.
      timespec ts{0, 10 * 1000 * 1000};
      ::nanosleep(&ts, nullptr);
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return status;
}

}  // namespace Zembra::SafeRun::FdIo
