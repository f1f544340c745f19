// Bounded waits for the children of a test.  A child still running at its
// bound is killed with the process group it leads and reaped, and the test
// fails saying what it waited for and what that group was doing, so that a
// hang ends the test instead of holding it.  A child that ends in time
// costs no more than the wait itself.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace Zembra::Test {

// How long a test waits for a child, unless a case needs longer: no
// passing run comes near it.
inline constexpr double kChildWaitLimit = 60;

// Waits at most `limit` seconds for our child `pid` to end (or, with
// WUNTRACED in `options`, to stop) and returns its wait status.  At the
// bound the child and its process group are killed and reaped, the test
// fails naming `what`, and the answer is empty.
std::optional<int> wait_child(pid_t pid, const std::string& what, double limit = kChildWaitLimit,
                              int options = 0);

// Kills our child `pid` and the process group it leads with SIGKILL and
// reaps it; its wait status, or -1 when it was not reaped within a few
// seconds (a process waiting in the kernel) or is not ours to reap.
int kill_and_reap(pid_t pid);

// The processes of process group `pgid`, one a line: pid, state, kernel
// wait channel and command line; "" when none is left.
std::string processes_of_group(pid_t pgid);

// Monotonic seconds.
double monotonic_now();

// Sleeps a little longer each time it is asked, from 50 us up to 20 ms:
// a wait that ends at once costs nearly nothing.
struct Backoff {
  unsigned us = 50;
  void pause();
};

}  // namespace Zembra::Test
