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

using Zembra::Test::Backoff;
using Zembra::Test::kill_and_reap;

int run_timeout = 300;

Ran run(const std::string& program, const std::vector<std::string>& args) {
  Zembra::SafeRun::Options o;
  o.program = program;
  o.args = args;
  o.keep_env = true;
  o.timeout = run_timeout;
  Zembra::SafeRun::Object r(std::move(o));
  Ran ran;
  int st = r.CHILD_ERROR().value_or(0);
  ran.wait_status = st;
  ran.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  ran.out = r.stdout();
  ran.err = r.stderr();
  if (r.timed_out()) {
    ran.killed_at_bound = true;
    std::string line = program;
    for (const auto& a : args) line += " " + a;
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
  if (capture) {
    ::close(o[1]);
    ::close(e[1]);
  }
  return {pid, o[0], e[0]};
}

Ran finish_child(Started s, double limit) {
  Ran r;
  const double deadline = now() + limit;
  std::string* bufs[2] = {&r.out, &r.err};
  pollfd p[2] = {{s.out, POLLIN, 0}, {s.err, POLLIN, 0}};
  int open_fds = (s.out >= 0) + (s.err >= 0);
  int st = 0;
  bool reaped = false;
  Backoff backoff;
  while (open_fds > 0 || !reaped) {
    const double left = deadline - now();
    if (left <= 0) {
      r.killed_at_bound = true;
      break;
    }
    if (!reaped) {
      pid_t w = ::waitpid(s.pid, &st, WNOHANG);
      if (w == s.pid) {
        reaped = true;
      } else if (w < 0 && errno == ECHILD) {
        reaped = true;
        st = -1;
      }
    }
    if (open_fds == 0) {
      if (!reaped) backoff.pause();
      continue;
    }
    if (::poll(p, 2, int(std::min(left, 0.2) * 1000) + 1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (auto i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n > 0) {
        bufs[i]->append(buf, size_t(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {  // the end (a terminal's end reads as EIO)
        ::close(p[i].fd);
        p[i].fd = -1;
        --open_fds;
      }
    }
  }
  // Seen before the pipes close, which could end what is still there.
  const std::string group = r.killed_at_bound ? processes_of_group(s.pid) : "";
  for (auto& q : p)
    if (q.fd >= 0) ::close(q.fd);
  if (r.killed_at_bound) {
    if (reaped) {
      ::kill(-s.pid, SIGKILL);
    } else {
      st = kill_and_reap(s.pid);
    }
    ADD_FAILURE() << "the run did not end within " << limit << " s and was killed; it printed\nstdout:\n"
                  << r.out << "\nstderr:\n" << r.err << "\nits process group then:\n"
                  << (group.empty() ? "(none)\n" : group);
    r.wait_status = st;
    r.status = 128 + SIGKILL;
    return r;
  }
  r.wait_status = st;
  if (st != -1) r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

}  // namespace SystemSupport
