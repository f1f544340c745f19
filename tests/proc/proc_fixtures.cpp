/*
 * Starts, watches and ends the child processes that the tests look at. A child runs either a given
 * program or the test binary itself with the mode variable set; in that case fixture_entry takes
 * over before main, sets up the mode and never returns. The fixture reports that it is set up by
 * changing its own process name, which wait_ready polls through /proc. Procs remembers the pids it
 * started and ends them with their descendants when it is destroyed. For tests that must choose a
 * pid, in_own_pid_namespace runs a function behind two forks and passes its result back as an exit
 * code.
 */
#include "proc/proc_fixtures.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <cstring>
#include <stdexcept>

#include "proc/proc_fs.h"
#include "proc/ps_parser.h"

extern char** environ;

namespace ProcTest {

void raise_pid_floor(pid_t floor) {
  // New pids normally rise one by one, so in a fresh namespace this takes about `floor` rounds,
  // and where pids are already higher a single fork is enough. The child leaves with _exit so that
  // it does not run the test's exit handlers or flush its buffers.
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
  // Ignored and blocked signals survive an exec. Without this reset a test runner that ignores
  // SIGTERM would pass that on, and a fixture meant to die from the signal would live.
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

// EPERM means that the process is there but may not be signalled. A zombie counts as existing too.
bool exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

char state_of(pid_t pid) {
  std::string content;
  // A zombie still has its stat file and reads as 'Z'; 0 comes once it is reaped, and also for a
  // line that does not parse.
  if (!Zembra::Proc::ProcFs::read_file("/proc/" + std::to_string(pid) + "/stat", content)) return 0;
  auto st = Zembra::Proc::ProcFs::parse_stat(content);
  return st ? st->state : 0;
}

// Polls with WNOHANG so that a child that never ends cannot hang the test. The result is the raw
// wait status: an exit code of 3 comes back as 768. ECHILD ends the wait at once and leaves -1,
// the same value as a time-out.
int reap(pid_t pid, double seconds) {
  int status = -1;
  bool done = wait_until([&] {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
  }, seconds);
  return done ? status : -1;
}

void kill_and_reap(pid_t pid) {
  // To kill(), 0 means the caller's own process group and -1 every process it may signal, so such
  // a value from a failed spawn must not get through.
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  reap(pid, 2.0);
}

Procs::~Procs() {
  // Descendants first (they are reparented to the test, which is the first
  // process of its pid namespace, and reaped below).
  std::vector<pid_t> all = Zembra::PsParser::get_child_pids(pids_);
  // The descendants had to be listed before the first kill: when a parent dies its children get
  // another parent and can no longer be found from pids_.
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
// From here on the caller has to end and reap the process; a pid that is not held changes nothing.
void Procs::forget(pid_t pid) { pids_.erase(std::remove(pids_.begin(), pids_.end(), pid), pids_.end()); }

}  // namespace ProcTest

#include <sys/prctl.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace ProcTest {

namespace {

[[noreturn]] void wait_forever() {
  // pause returns after a signal handler has run, so the loop is what keeps a catch-term fixture
  // waiting.
  for (;;) ::pause();
}

[[noreturn]] void run_fixture(const char* mode) {

  // Signal handling is set before the ready name, so a test that has waited for the name may send
  // SIGTERM at once. A mode without a branch here just waits, as "pause" does.
  if (!std::strcmp(mode, "ignore-term") || !std::strcmp(mode, "ignore-all")) {
    ::signal(SIGTERM, SIG_IGN);
  } else if (!std::strcmp(mode, "catch-term")) {
    struct sigaction sa {};
    sa.sa_handler = [](int) { ::prctl(PR_SET_NAME, kFixtureTermedName); };
    ::sigaction(SIGTERM, &sa, nullptr);
  } else if (!std::strcmp(mode, "zombie-child")) {
    if (::fork() == 0) ::_exit(0);
  } else if (!std::strcmp(mode, "children")) {
    // Two rounds give two children and two grandchildren, four descendants in all; neither returns
    // to the loop. The top process does not wait for them before it names itself ready, so a test
    // has to poll until all four are there.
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
    // Done once per test process: Linux refuses to write to a program file that is being executed,
    // and fixtures started from the copy may still run at a later call.
    fs::copy_file(fixture_path(), copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms(0755));
    return copy.string();
  }();
  return path;
}

namespace {
// The environment of a fixture in `mode`: ours, with the mode variable.
struct FixtureEnv {
  // An inherited mode variable is dropped, since getenv would find that one first. `env` points
  // into `var` and into environ, so the object must stay in place until the exec is done.
  explicit FixtureEnv(const std::string& mode) : var(std::string(kFixtureEnv) + "=" + mode) {
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, kFixtureEnv, std::strlen(kFixtureEnv)) != 0) env.push_back(*e);
    env.push_back(var.data());
    env.push_back(nullptr);
  }
  std::string var;
  std::vector<char*> env;
};
}  // namespace

pid_t spawn_fixture(const std::string& mode, const std::vector<std::string>& argv) {
  FixtureEnv env(mode);
  return spawn_with(fixture_path(), argv, env.env.data());
}

pid_t spawn_fixture_as(uid_t id, const std::string& mode, const std::vector<std::string>& argv) {
  const std::string path = shared_fixture_path();
  FixtureEnv env(mode);
  // The lists are built before the fork, so the child need not allocate memory: another thread of
  // the test could have held the allocator's lock at that moment.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    ::setpgid(0, 0);
    // The group goes first, because after giving up uid 0 the process may no longer change it. A
    // failure here or in execve does not throw in the parent; it shows only in the exit status,
    // 126 or 127.
    if (::setresgid(id, id, id) || ::setresuid(id, id, id)) ::_exit(126);
    ::execve(path.c_str(), args.data(), env.env.data());
    ::_exit(127);
  }
  return pid;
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
bool wait_named(pid_t pid, const char* name, double seconds) {
  return wait_until([&] {
    std::string content;
    if (!Zembra::Proc::ProcFs::read_file("/proc/" + std::to_string(pid) + "/stat", content)) return false;
    auto st = Zembra::Proc::ProcFs::parse_stat(content);
    // The kernel cuts process names to 15 bytes, so a longer `name` would never match.
    return st && Zembra::Proc::ProcFs::stat_command_name(st->name_part) == name;
  }, seconds);
}

void wait_ready(pid_t pid) {
  if (!wait_named(pid, kFixtureReadyName, 5.0))
    throw std::runtime_error("fixture " + std::to_string(pid) + " never became ready");
}
}  // namespace ProcTest

namespace ProcTest {

bool set_last_pid(pid_t last) {
  int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text = std::to_string(last);
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

int in_own_pid_namespace(int (*body)()) {
  // Known before the namespaces change: the fixture programs.
  fixture_path();
  shared_fixture_path();
  // unshare moves only later children into the new pid namespace, not the caller, hence the second
  // fork. The first keeps the test process itself out of both new namespaces.
  pid_t outer = ::fork();
  if (outer < 0) return 101;
  if (outer == 0) {
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(102);
    pid_t init = ::fork();
    if (init == 0) {
      // Without private propagation the proc mount below could spread to the outer mount namespace
      // and cover the /proc that the other tests read.
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(103);
      if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) ::_exit(104);
      int code = 100;
      try {
        code = body();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "in the pid namespace: %s\n", e.what());
      }
      ::_exit(code);
    }
    // A time-out gives -1, which does not count as a normal exit and so becomes 105, or 106 one
    // level up. When this init process ends, the kernel kills whatever the body left running in
    // its namespace.
    int status = reap(init, 120);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 105);
  }
  int status = reap(outer, 120);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 106;
}

}  // namespace ProcTest
