#include "proc/proc_fixtures.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <cstring>
#include <stdexcept>

#include "proc/proc_fs.h"
#include "proc/ps_parser.h"

extern char** environ;

namespace ProcTest {

void raise_pid_floor(pid_t floor) {
  for (;;) {
    pid_t p = ::fork();
    if (p == 0) ::_exit(0);
    if (p < 0) throw std::runtime_error("fork failed");
    ::waitpid(p, nullptr, 0);
    if (p >= floor) return;
  }
}

namespace {
// posix_spawn with default signal dispositions, an empty mask and a process
// group of its own: in the throwaway root the test's group lies outside the
// pid namespace and reads as 0, the mark of a kernel thread.
pid_t spawn_with(const std::string& path, const std::vector<std::string>& argv, char** envp) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), nullptr, &attr, args.data(), envp);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("posix_spawn of " + path + " failed: " + std::strerror(rc));
  return pid;
}
}  // namespace

pid_t spawn_argv(const std::string& path, const std::vector<std::string>& argv) {
  return spawn_with(path, argv, environ);
}

pid_t spawn_shell(const std::string& script) {
  return spawn_argv("/bin/bash", {"bash", "-c", script});
}

bool exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

char state_of(pid_t pid) {
  std::string content;
  if (!Zembra::Proc::ProcFs::read_file("/proc/" + std::to_string(pid) + "/stat", content)) return 0;
  auto st = Zembra::Proc::ProcFs::parse_stat(content);
  return st ? st->state : 0;
}

int reap(pid_t pid, double seconds) {
  int status = -1;
  bool done = wait_until([&] {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
  }, seconds);
  return done ? status : -1;
}

void kill_and_reap(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  reap(pid, 2.0);
}

Procs::~Procs() {
  // Descendants first (they are reparented to the test, which is the first
  // process of its pid namespace, and reaped below).
  std::vector<pid_t> all = Zembra::PsParser::get_child_pids(pids_);
  for (pid_t p : all) ::kill(p, SIGKILL);
  for (pid_t p : pids_) kill_and_reap(p);
  for (pid_t p : all) reap(p, 1.0);
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}
pid_t Procs::shell(const std::string& script) {
  pid_t p = spawn_shell(script);
  pids_.push_back(p);
  return p;
}
pid_t Procs::argv(const std::string& path, const std::vector<std::string>& argv) {
  pid_t p = spawn_argv(path, argv);
  pids_.push_back(p);
  return p;
}
void Procs::forget(pid_t pid) { pids_.erase(std::remove(pids_.begin(), pids_.end(), pid), pids_.end()); }

}  // namespace ProcTest

#include <sys/prctl.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace ProcTest {

namespace {

[[noreturn]] void wait_forever() {
  for (;;) ::pause();
}

[[noreturn]] void run_fixture(const char* mode) {

  if (!std::strcmp(mode, "ignore-term") || !std::strcmp(mode, "ignore-all")) {
    ::signal(SIGTERM, SIG_IGN);
  } else if (!std::strcmp(mode, "zombie-child")) {
    if (::fork() == 0) ::_exit(0);
  } else if (!std::strcmp(mode, "children")) {
    for (int i = 0; i < 2; ++i) {
      if (::fork() == 0) {
        if (::fork() == 0) {
          ::prctl(PR_SET_NAME, kFixtureReadyName);
          wait_forever();
        }
        ::prctl(PR_SET_NAME, kFixtureReadyName);
        wait_forever();
      }
    }
  }
  ::prctl(PR_SET_NAME, kFixtureReadyName);
  wait_forever();
}

// Runs before main: a fixture start never reaches the test main.
__attribute__((constructor)) void fixture_entry() {
  const char* mode = std::getenv(kFixtureEnv);
  if (mode && *mode) run_fixture(mode);
}

}  // namespace

std::string fixture_path() {
  // Read once: in a mount namespace of a test's own the link no longer
  // reads as a path of ours.
  static const std::string path = [] {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) throw std::runtime_error("cannot read /proc/self/exe");
    return std::string(buf, static_cast<size_t>(n));
  }();
  return path;
}

std::string shared_fixture_path() {
  static const std::string path = [] {
    namespace fs = std::filesystem;
    const fs::path dir = "/run/zembra-test-fixtures";
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms(0755));
    const fs::path copy = dir / fs::path(fixture_path()).filename();
    fs::copy_file(fixture_path(), copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms(0755));
    return copy.string();
  }();
  return path;
}

pid_t spawn_fixture(const std::string& mode, const std::vector<std::string>& argv) {
  std::string var = std::string(kFixtureEnv) + "=" + mode;
  std::vector<char*> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, kFixtureEnv, std::strlen(kFixtureEnv)) != 0) env.push_back(*e);
  env.push_back(var.data());
  env.push_back(nullptr);
  return spawn_with(fixture_path(), argv, env.data());
}

}  // namespace ProcTest

namespace ProcTest {
pid_t Procs::fixture(const std::string& mode, const std::vector<std::string>& argv) {
  pid_t p = spawn_fixture(mode, argv);
  pids_.push_back(p);
  return p;
}
}  // namespace ProcTest

namespace ProcTest {
void wait_ready(pid_t pid) {
  bool ok = wait_until([&] {
    std::string content;
    if (!Zembra::Proc::ProcFs::read_file("/proc/" + std::to_string(pid) + "/stat", content)) return false;
    auto st = Zembra::Proc::ProcFs::parse_stat(content);
    return st && Zembra::Proc::ProcFs::stat_command_name(st->name_part) == kFixtureReadyName;
  });
  if (!ok) throw std::runtime_error("fixture " + std::to_string(pid) + " never became ready");
}
}  // namespace ProcTest
