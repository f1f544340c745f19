/*
 * Runs programs for the tests in two ways and folds how each one ended into a Ran. The blocking
 * way, run, goes through SafeRun and carries shell, systemctl and show. The other, start_child,
 * forks and returns at once, so that a test can signal the process before finish_child collects
 * its output and reaps it. Both ways turn a death by signal into 128 plus the signal's number.
 */
#include "system/system_support.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "saferun/object.h"
#include "support/child_wait.h"

namespace SystemSupport {

int run_timeout = 300;

Ran run(const std::string& program, const std::vector<std::string>& args) {
  Zembra::SafeRun::Options o;
  o.program = program;
  o.args = args;
  o.keep_env = true;
  o.timeout = run_timeout;
  Zembra::SafeRun::Object r(std::move(o));
  Ran ran;
  // No CHILD_ERROR counts as wait status 0, which decodes to exit code 0.
  int st = r.CHILD_ERROR().value_or(0);
  ran.wait_status = st;
  // On Linux a wait status of 768 gives 3, and a death by SIGTERM (15) gives 143.
  ran.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  ran.out = r.stdout();
  ran.err = r.stderr();
  if (r.timed_out()) {
    ran.killed_at_bound = true;
    std::string line = program;
    for (const auto& a : args) line += " " + a;
    // ADD_FAILURE marks the test as failed without leaving it, so the caller still gets the
    // partial output.
    ADD_FAILURE() << line << ": did not end within " << *r.timed_out() << " s and was killed; it printed\n"
                  << "stdout:\n" << ran.out << "\nstderr:\n" << ran.err;
  }
  return ran;
}

Ran shell(const std::string& command_line) { return run("/bin/sh", {"-c", command_line}); }

Ran systemctl(const std::vector<std::string>& args) { return run("/usr/bin/systemctl", args); }

std::string show(const std::string& unit, const std::string& prop) {
  std::string v = systemctl({"show", "-p", prop, "--value", "--", unit}).out;
  while (!v.empty() && v.back() == '\n') v.pop_back();
  return v;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string describe(const Ran& r) {
  return "status " + std::to_string(r.status) + "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

Started start_child(const std::function<void()>& in_child, bool capture) {
  int o[2] = {-1, -1}, e[2] = {-1, -1};
  if (capture && (::pipe(o) != 0 || ::pipe(e) != 0)) throw std::runtime_error("pipe");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::setpgid(0, 0);
    if (capture) {
      ::dup2(o[1], 1);
      ::dup2(e[1], 2);
      for (int fd : {o[0], o[1], e[0], e[1]}) ::close(fd);
    }
    in_child();
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also here, so that it holds before a kill at the bound may need it
  // The parent gives up its write ends because a reader sees end of file only once no process
  // holds one open; with them open, reading until the outputs close would last to the limit.
  if (capture) {
    ::close(o[1]);
    ::close(e[1]);
  }
  return {pid, o[0], e[0]};
}

Ran finish_child(Started s, double limit) {
  Zembra::Test::ChildOutput c = Zembra::Test::read_and_reap(s.pid, s.out, s.err, "the run", limit);
  Ran r;
  r.out = std::move(c.out);
  r.err = std::move(c.err);
  r.wait_status = c.wait_status;
  r.killed_at_bound = c.killed_at_bound;
  // A kill at the bound is reported as 137 (128 + 9) whatever the wait status says. With neither a
  // kill nor a wait status, status keeps its initial -1.
  if (c.killed_at_bound) {
    r.status = 128 + SIGKILL;
  } else if (c.wait_status != -1) {
    r.status = WIFEXITED(c.wait_status) ? WEXITSTATUS(c.wait_status) : 128 + WTERMSIG(c.wait_status);
  }
  return r;
}

}  // namespace SystemSupport
