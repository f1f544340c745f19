// Zembra::TimeHiRes: wall-clock time with sub-second resolution and a
// fractional sleep.  The clock is read through the raw system calls; waits
// and polls elsewhere sleep through `sleep`.
#pragma once

#include <cstdint>
#include <utility>

namespace Zembra::TimeHiRes {

inline constexpr long kSysClockGettime = 228;  // x86-64
inline constexpr long kSysGettimeofday = 96;   // x86-64

// (seconds, nanoseconds) of the realtime clock.
std::pair<int64_t, int64_t> clock_gettime();
// (seconds, microseconds) of the realtime clock.
std::pair<int64_t, int64_t> gettimeofday();
// Epoch seconds with their fraction.
double time();

// Sleeps `seconds` (fractional allowed) and returns them.  A signal ends the
// sleep early and it is not resumed.  errno is left as it was.  A negative,
// NaN or infinite length raises InvalidParameter naming it; a failed wait
// other than an interrupted one raises SystemCall.
double sleep(double seconds);

// Issues clock system call `number` with the two-word buffer `buf` (and, for
// gettimeofday, a null zone).  -1 raises SystemCall; errno is kept.
void _get_time_from_syscall(long number, int64_t buf[2]);

}  // namespace Zembra::TimeHiRes
