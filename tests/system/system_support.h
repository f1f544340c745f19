// Helpers shared by the end-to-end tests: running a program and reading
// what it printed, the test environment, and systemd's view of a unit.
//
// Every wait of these tests for a process has a bound: a process still
// running at its bound is killed with its whole process group, and the
// test fails saying what the process had printed and what its group was
// doing.  A passing run never waits for a bound.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/child_wait.h"

namespace SystemSupport {

struct Ran {
  int status = -1;  // exit code, or 128 + signal
  std::string out, err;
  int wait_status = -1;         // as waitpid gave it; -1 when not reaped here
  bool killed_at_bound = false;  // it was still running at its bound
  // Standard output followed by standard error.
  std::string all() const { return out + err; }
};

// Seconds a program run by `run` may take before it is ended.
extern int run_timeout;

// Runs PROGRAM with ARGS (environment kept) and waits for it, at most
// run_timeout seconds.
Ran run(const std::string& program, const std::vector<std::string>& args = {});
// A shell command line, the same way (for the few that need a shell).
Ran shell(const std::string& command_line);
Ran systemctl(const std::vector<std::string>& args);
// The value of PROP of UNIT as systemctl shows it, without its newline.
std::string show(const std::string& unit, const std::string& prop);

// The variable's value, or "" when unset.
std::string env(const char* name);
// The whole file, or "" when it cannot be read.
std::string slurp(const std::string& path);
// Status and both outputs, for a failure message.
std::string describe(const Ran& r);

// How long a test waits for a process that it started, unless a case
// needs longer: no passing run of these tests comes near it.
constexpr double kWaitLimit = Zembra::Test::kChildWaitLimit;

// Monotonic seconds.
inline double now() { return Zembra::Test::monotonic_now(); }

// Bounded waits for a child without pipes of ours (support/child_wait.h).
using Zembra::Test::processes_of_group;
using Zembra::Test::wait_child;

// A started process: its pid, which also leads its process group, and the
// read ends of its output (-1 where the output is not a pipe of ours).
struct Started {
  pid_t pid = -1;
  int out = -1, err = -1;
};

// Forks a child in a process group of its own and runs `in_child` there
// (it execs or _exits; should it return, the child exits with 127).  With
// `capture` standard output and standard error are pipes that
// `finish_child` reads; without, they stay the caller's.
Started start_child(const std::function<void()>& in_child, bool capture = true);

// Reads both outputs of `s` until they close and reaps it, for at most
// `limit` seconds.  A process (with what it started in its process group)
// still running then is killed, the test fails with what it had printed,
// and the status is 128 + SIGKILL.
Ran finish_child(Started s, double limit = kWaitLimit);

}  // namespace SystemSupport
