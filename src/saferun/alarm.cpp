#include "saferun/alarm.h"

#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>

#include <fmt/format.h>

#include "errors/destruct.h"
#include "errors/errno_guard.h"
#include "errors/exception.h"

namespace Zembra {

namespace {

double monotonic_now() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double whole_seconds_since(double start) {
  double d = monotonic_now() - start;
  return d < 0 ? 0 : std::floor(d);
}

[[noreturn]] void system_call_failed(const char* name, double seconds) {
  int err = errno;
  std::string v = fmt::format("{}", seconds);
  throw Exception::create("SystemCall", {{"name", name}, {"error", std::to_string(err)}, {"arguments", v}});
}

void cancel_timer() noexcept {
  struct itimerval zero {};
  ::setitimer(ITIMER_REAL, &zero, nullptr);
}

}  // namespace

Alarm::Alarm(double seconds, Handler handler) {
  ErrnoGuard keep_errno;
  if (!std::isfinite(seconds) || seconds < 0 || seconds > static_cast<double>(UINT_MAX)) {
    std::string v = fmt::format("{}", seconds);
    throw Exception::create("InvalidParameter", "The alarm length “[_1]” is not a number of seconds.", {v},
                            {{"value", v}});
  }
  if (::sigaction(SIGALRM, nullptr, &previous_action_) != 0) system_call_failed("sigaction", seconds);
  // The handler goes in before the alarm is armed, so a short alarm can
  // never fire into the old disposition.
  if (handler) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the alarm is there to interrupt
    if (::sigaction(SIGALRM, &sa, nullptr) != 0) system_call_failed("sigaction", seconds);
  }
  try {
    previous_alarm_time_left_ = set(seconds);
  } catch (...) {
    ::sigaction(SIGALRM, &previous_action_, nullptr);
    throw;
  }
  creation_time_ = local_alarm_start_;
}

double Alarm::set(double seconds) {
  ErrnoGuard keep_errno;
  if (!std::isfinite(seconds) || seconds < 0 || seconds > static_cast<double>(UINT_MAX)) {
    std::string v = fmt::format("{}", seconds);
    throw Exception::create("InvalidParameter", "The alarm length “[_1]” is not a number of seconds.", {v},
                            {{"value", v}});
  }
  double previous;
  if (seconds != std::floor(seconds)) {
    struct itimerval nv {}, old {};
    double whole = std::floor(seconds);
    nv.it_value.tv_sec = static_cast<time_t>(whole);
    nv.it_value.tv_usec = static_cast<suseconds_t>((seconds - whole) * 1e6);
    if (nv.it_value.tv_sec == 0 && nv.it_value.tv_usec == 0) nv.it_value.tv_usec = 1;
    if (::setitimer(ITIMER_REAL, &nv, &old) != 0) system_call_failed("setitimer", seconds);
    previous = static_cast<double>(old.it_value.tv_sec) + static_cast<double>(old.it_value.tv_usec) / 1e6;
  } else {
    previous = static_cast<double>(::alarm(static_cast<unsigned>(seconds)));
  }
  local_alarm_length_ = seconds;
  local_alarm_start_ = monotonic_now();
  return previous;
}

double Alarm::get_remaining() const { return local_alarm_length_ - whole_seconds_since(local_alarm_start_); }

Alarm::~Alarm() {
  if (Destruct::in_global_destruction()) return;
  int saved = errno;
  // Cancel first: an alarm of ours must not fire into the restored handler.
  cancel_timer();
  ::sigaction(SIGALRM, &previous_action_, nullptr);
  if (previous_alarm_time_left_ > 0) {
    double left = std::floor(previous_alarm_time_left_) - whole_seconds_since(creation_time_);
    ::alarm(left <= 0 ? 1u : static_cast<unsigned>(left));
  }
  errno = saved;
}

}  // namespace Zembra
