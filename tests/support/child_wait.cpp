/*
 * Polls children instead of blocking on them: loops call waitpid with WNOHANG, compare the
 * monotonic clock with a deadline, and pause or poll between tries. run_program forks and hands
 * its pipe ends to read_and_reap, which drains them while it waits; wait_child does the same for a
 * child without pipes. On a timeout both list the process group from /proc first, then kill, since
 * the kill would empty that list. The pid must still be unreaped when kill_and_reap gets it.
 */
#include "support/child_wait.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace Zembra::Test {

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

double monotonic_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // 12 s and 500000000 ns give 12.5.
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void Backoff::pause() {
  ::usleep(us);
  // The pauses run 50, 100, 200 and so on to 12800, then 20000 us, where the cap holds.
  us = std::min(us * 2, 20000u);
}

bool process_ended(pid_t pid) {
  int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  // The process can go between the open and the read, which then yields nothing.
  if (n <= 0) return true;
  std::string stat(buf, static_cast<size_t>(n));
  // The command name stands in parentheses and may itself hold ')', so the last one ends it; the
  // state letter follows after one space.
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z';
}

std::string processes_of_group(pid_t pgid) {
  std::string out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string pid = e->d_name;
    // Only all-digit entries of /proc are processes; "self" and the like are skipped.
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const std::string stat = read_file("/proc/" + pid + "/stat");
    const auto close = stat.rfind(')');
    // A process that ended since readdir reads as empty text and is skipped here.
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    long ppid = 0, pgrp = 0;
    // From "42 (a) b) S 1 42" the text after the last ')' gives state S, parent 1 and group 42.
    if (!(fields >> state >> ppid >> pgrp) || pgrp != pgid) continue;
    std::string cmdline = read_file("/proc/" + pid + "/cmdline");
    // The kernel separates the arguments with NUL bytes.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    out += pid + " " + state + " " + read_file("/proc/" + pid + "/wchan") + " " + cmdline + "\n";
  }
  ::closedir(d);
  return out;
}

int kill_and_reap(pid_t pid) {
  // The group that `pid` leads, if it leads one: no other group can have
  // its number while it is our unreaped child.
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int st = 0;
  // 500 tries 10 ms apart make about 5 s.
  for (int i = 0; i < 500; ++i) {
    pid_t w = ::waitpid(pid, &st, WNOHANG);
    if (w == pid) return st;
    if (w < 0 && errno != EINTR) return -1;
    ::usleep(10000);
  }
  return -1;
}

std::optional<int> wait_child(pid_t pid, const std::string& what, double limit, int options) {
  const double deadline = monotonic_now() + limit;
  Backoff backoff;
  int st = 0;
  while (monotonic_now() < deadline) {
    // waitpid answers 0 while the child has nothing to report, so the loop goes on to the pause.
    pid_t w = ::waitpid(pid, &st, WNOHANG | options);
    if (w == pid) return st;
    if (w < 0 && errno != EINTR) {
      ADD_FAILURE() << what << " (pid " << pid << "): cannot be waited for: " << std::strerror(errno);
      return std::nullopt;
    }
    backoff.pause();
  }
  const std::string group = processes_of_group(pid);
  kill_and_reap(pid);
  ADD_FAILURE() << what << " (pid " << pid << ") did not end within " << limit
                << " s and was killed; its process group then:\n" << (group.empty() ? "(none)\n" : group);
  return std::nullopt;
}

ChildOutput read_and_reap(pid_t pid, int out_fd, int err_fd, const std::string& what, double limit) {
  ChildOutput r;
  const double deadline = monotonic_now() + limit;
  std::string* bufs[2] = {&r.out, &r.err};
  pollfd p[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_fds = (out_fd >= 0) + (err_fd >= 0);
  int st = -1;
  bool reaped = false;
  Backoff backoff;
  // Both conditions matter: output can remain after the child is reaped, and a descendant that
  // inherited a pipe can hold it open until the bound.
  while (open_fds > 0 || !reaped) {
    const double left = deadline - monotonic_now();
    if (left <= 0) {
      r.killed_at_bound = true;
      break;
    }
    if (!reaped) {
      pid_t w = ::waitpid(pid, &st, WNOHANG);
      if (w == pid) {
        reaped = true;
      } else if (w < 0 && errno != EINTR) {
        reaped = true;  // not ours to reap (it became another's child)
        st = -1;
      }
    }
    if (open_fds == 0) {
      if (!reaped) backoff.pause();
      continue;
    }
    // The wait is capped at about 0.2 s so that the child's end is noticed while the pipes are
    // silent. The added millisecond keeps a tiny remainder from becoming a zero timeout: 0.0004 s
    // left gives 1 ms. poll skips entries whose fd is negative.
    if (::poll(p, 2, int(std::min(left, 0.2) * 1000) + 1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (auto& q : p) {
      if (q.fd < 0 || !(q.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = ::read(q.fd, buf, sizeof buf);
      if (n > 0) {
        // The entry's index in p picks the buffer: 0 is out, 1 is err.
        bufs[&q - p]->append(buf, size_t(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {  // the end (a terminal's end reads as EIO)
        ::close(q.fd);
        q.fd = -1;
        --open_fds;
      }
    }
  }
  // Seen before the pipes close, which could end what is still there.
  const std::string group = r.killed_at_bound ? processes_of_group(pid) : "";
  for (auto& q : p)
    if (q.fd >= 0) ::close(q.fd);
  if (r.killed_at_bound) {
    if (reaped) {
      // What it left in its group, only while the group has members: once
      // the child is reaped and its group empty, the number may be another's.
      if (!group.empty()) ::kill(-pid, SIGKILL);
    } else {
      st = kill_and_reap(pid);
    }
    ADD_FAILURE() << what << " did not end within " << limit << " s and was killed; it printed\nstdout:\n"
                  << r.out << "\nstderr:\n" << r.err << "\nits process group then:\n"
                  << (group.empty() ? "(none)\n" : group);
  }
  r.wait_status = st;
  return r;
}

ChildOutput run_program(const std::vector<std::string>& argv, const std::string& what, double limit,
                        const std::string& stdin_path, bool merge_err) {
  int o[2] = {-1, -1}, e[2] = {-1, -1};
  if (::pipe(o) != 0 || ::pipe(e) != 0) {
    ADD_FAILURE() << what << ": no pipe: " << std::strerror(errno);
    return {};
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << what << ": no fork: " << std::strerror(errno);
    return {};
  }
  // Child and parent both call setpgid, so the group exists whichever runs first. The child leaves
  // through _exit, which skips the exit handlers and stdio buffers copied from the test.
  if (pid == 0) {
    ::setpgid(0, 0);
    int in = ::open(stdin_path.c_str(), O_RDONLY);
    if (in < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(o[1], 1);
    if (merge_err) ::dup2(o[1], 2);
    else ::dup2(e[1], 2);
    // Descriptors up to 2 are now the standard streams and stay open.
    for (int fd : {in, o[0], o[1], e[0], e[1]})
      if (fd > 2) ::close(fd);
    std::vector<char*> av;
    // The pointers borrow from argv, which outlives the execv call.
    for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    ::execv(av[0], av.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  ::close(o[1]);
  ::close(e[1]);
  // The parent has closed its write ends, as otherwise the reads would never see the end of
  // output.
  if (merge_err) {
    ::close(e[0]);
    e[0] = -1;
  }
  return read_and_reap(pid, o[0], e[0], what, limit);
}

}  // namespace Zembra::Test
