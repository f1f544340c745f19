// Bounded waits for the children of a test.  A child still running at its
// bound is killed with the process group it leads and reaped, and the test
// fails saying what it waited for and what that group was doing, so that a
// hang ends the test instead of holding it.  A child that ends in time
// costs no more than the wait itself.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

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

// What a child wrote until its output closed, and how it ended.
struct ChildOutput {
  std::string out, err;
  int wait_status = -1;          // as waitpid gave it; -1 when not reaped
  bool killed_at_bound = false;  // it was still running at its bound
};

// Reads `out_fd` and `err_fd` (-1: none; both are closed here) until they
// close and reaps our child `pid`, for at most `limit` seconds.  At the
// bound the child and its process group are killed and reaped, and the
// test fails naming `what`, with what it had printed and what its group
// was doing.
ChildOutput read_and_reap(pid_t pid, int out_fd, int err_fd, const std::string& what,
                          double limit = kChildWaitLimit);

// Runs ARGV (the program's path first, no shell) in a process group of its
// own, standard input from `stdin_path`, standard output into `out` and
// standard error there too (`merge_err`) or into `err`, bounded as
// read_and_reap.
ChildOutput run_program(const std::vector<std::string>& argv, const std::string& what,
                        double limit = kChildWaitLimit, const std::string& stdin_path = "/dev/null",
                        bool merge_err = true);

// Kills our child `pid` and the process group it leads with SIGKILL and
// reaps it; its wait status, or -1 when it was not reaped within a few
// seconds (a process waiting in the kernel) or is not ours to reap.
int kill_and_reap(pid_t pid);

// The processes of process group `pgid`, one a line: pid, state, kernel
// wait channel and command line; "" when none is left.
std::string processes_of_group(pid_t pgid);

// Monotonic seconds.
double monotonic_now();

// Whether process `pid` has ended: gone, or a zombie that nobody reaped yet.
bool process_ended(pid_t pid);

// Sleeps a little longer each time it is asked, from 50 us up to 20 ms:
// a wait that ends at once costs nearly nothing.
struct Backoff {
  unsigned us = 50;
  void pause();
};

}  // namespace Zembra::Test
