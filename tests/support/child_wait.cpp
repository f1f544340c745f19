#include "support/child_wait.h"

#include <dirent.h>
#include <gtest/gtest.h>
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
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void Backoff::pause() {
  ::usleep(us);
  us = std::min(us * 2, 20000u);
}

std::string processes_of_group(pid_t pgid) {
  std::string out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string pid = e->d_name;
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const std::string stat = read_file("/proc/" + pid + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    long ppid = 0, pgrp = 0;
    if (!(fields >> state >> ppid >> pgrp) || pgrp != pgid) continue;
    std::string cmdline = read_file("/proc/" + pid + "/cmdline");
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

}  // namespace Zembra::Test
