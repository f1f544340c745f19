#include "data/time_hires.h"

#include <poll.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include <fmt/format.h>

#include "errors/errno_guard.h"
#include "errors/exception.h"

namespace Zembra::TimeHiRes {

static_assert(sizeof(struct timespec) == 2 * sizeof(int64_t), "two-word time record");
#if defined(__x86_64__)
static_assert(SYS_clock_gettime == kSysClockGettime && SYS_gettimeofday == kSysGettimeofday);
#endif

void _get_time_from_syscall(long number, int64_t buf[2]) {
  ErrnoGuard keep_errno;
  long r;
  if (number == kSysClockGettime) {
    r = ::syscall(number, static_cast<long>(CLOCK_REALTIME), buf);
  } else if (number == kSysGettimeofday) {
    r = ::syscall(number, buf, nullptr);
  } else {
    throw Exception::create("InvalidParameter", "“[_1]” is not a clock system call.",
                            {std::to_string(number)}, {{"value", std::to_string(number)}});
  }
  if (r == -1) {
    int err = errno;
    throw Exception::create("SystemCall", "The system failed to read the clock: [_1]", {errno_text(err)},
                            {{"name", number == kSysClockGettime ? "clock_gettime" : "gettimeofday"},
                             {"error", std::to_string(err)},
                             {"arguments", ""}});
  }
}

std::pair<int64_t, int64_t> clock_gettime() {
  int64_t buf[2] = {0, 0};
  _get_time_from_syscall(kSysClockGettime, buf);
  return {buf[0], buf[1]};
}

std::pair<int64_t, int64_t> gettimeofday() {
  int64_t buf[2] = {0, 0};
  _get_time_from_syscall(kSysGettimeofday, buf);
  return {buf[0], buf[1]};
}

double time() {
  auto [s, ns] = clock_gettime();
  return static_cast<double>(s) + static_cast<double>(ns) / 1e9;
}

double sleep(double seconds) {
  ErrnoGuard keep_errno;
  if (!std::isfinite(seconds) || seconds < 0) {
    std::string v = fmt::format("{}", seconds);
    throw Exception::create("InvalidParameter", "The sleep length “[_1]” is not a number of seconds.", {v},
                            {{"value", v}});
  }
  double whole = std::floor(seconds);
  struct timespec ts {};
  // Far beyond any wait of this system; keeps the conversion defined.
  ts.tv_sec = whole > 1e12 ? static_cast<time_t>(1e12) : static_cast<time_t>(whole);
  ts.tv_nsec = static_cast<long>((seconds - whole) * 1e9);
  if (ts.tv_nsec > 999999999) ts.tv_nsec = 999999999;
  if (::ppoll(nullptr, 0, &ts, nullptr) == -1 && errno != EINTR) {
    int err = errno;
    std::string v = fmt::format("{}", seconds);
    throw Exception::create("SystemCall", "The system failed to wait for [_1] seconds: [_2]", {v, errno_text(err)},
                            {{"name", "ppoll"}, {"error", std::to_string(err)}, {"arguments", v}});
  }
  return seconds;
}

}  // namespace Zembra::TimeHiRes
