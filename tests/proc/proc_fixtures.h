// Real processes for the process tests: shell one-liners started with
// posix_spawn, killed and reaped when the fixture object goes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace ProcTest {

// Forks and reaps short-lived children until new pids are above `floor`, so
// that fixtures are not taken for boot processes (the throwaway root has a
// fresh pid namespace whose pids start at 1).
void raise_pid_floor(pid_t floor = 400);

// Starts `sh -c SCRIPT`; the process's pid.
pid_t spawn_shell(const std::string& script);
// Starts `argv` (argv[0] is shown as the program name, `path` is executed).
pid_t spawn_argv(const std::string& path, const std::vector<std::string>& argv);

// Polls until `pred` holds or about `seconds` pass; true when it held.
template <class Pred>
bool wait_until(Pred pred, double seconds = 5.0);

bool exists(pid_t pid);      // kill(pid, 0) succeeds
char state_of(pid_t pid);    // stat state letter, 0 when gone
// Kills with SIGKILL and reaps our own child; harmless when it is gone.
void kill_and_reap(pid_t pid);
// Reaps our own child, waiting at most `seconds`; its wait status or -1.
int reap(pid_t pid, double seconds = 5.0);

// Keeps spawned pids and kills them all at the end of a test.
class Procs {
 public:
  ~Procs();
  pid_t shell(const std::string& script);
  pid_t argv(const std::string& path, const std::vector<std::string>& argv);
  pid_t fixture(const std::string& mode, const std::vector<std::string>& argv);
  void forget(pid_t pid);
 private:
  std::vector<pid_t> pids_;
};

}  // namespace ProcTest

#include <chrono>
#include <thread>

template <class Pred>
bool ProcTest::wait_until(Pred pred, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

namespace ProcTest {

// The test binary doubles as a fixture program: started with the
// environment variable kFixtureEnv set to a mode, it never runs the tests
// but behaves as the mode says, whatever its argument list is:
//   pause          waits for a signal (default dispositions)
//   ignore-term    ignores SIGTERM, then waits
//   ignore-all     ignores SIGTERM, then waits; a child of it does the same
//   zombie-child   forks a child that exits at once and is never reaped,
//                  then waits (the child stays a zombie of this process)
//   children       forks two children that wait, each of which forks one
//                  grandchild that waits; then waits
//   catch-term     catches SIGTERM, names itself kFixtureTermedName when
//                  one arrives, and goes on waiting
inline constexpr const char* kFixtureEnv = "ZEMBRA_PROC_FIXTURE";
// A fixture names itself so (its stat name) once it is set up.
inline constexpr const char* kFixtureReadyName = "zfx-ready";
// A catch-term fixture names itself so once it has received SIGTERM.
inline constexpr const char* kFixtureTermedName = "zfx-termed";
// Waits until the fixture is set up; throws when it never is.
void wait_ready(pid_t pid);
// Waits until the process's stat name is `name`; false when it never is.
bool wait_named(pid_t pid, const char* name, double seconds = 10.0);
// Starts the fixture in `mode` with argument list `argv` (argv[0] is the
// name it shows).
pid_t spawn_fixture(const std::string& mode, const std::vector<std::string>& argv);
// The same, run as uid and gid `id` (from the shared copy of the program).
pid_t spawn_fixture_as(uid_t id, const std::string& mode, const std::vector<std::string>& argv);
// Path of the fixture program (this test binary).
std::string fixture_path();
// A copy of the fixture program that every account may run, for fixtures
// started as another user: the build tree may lie below a directory that
// only root can enter.
std::string shared_fixture_path();

}  // namespace ProcTest

namespace ProcTest {

// Runs `body` as the first process of a pid namespace of its own, with a
// private mount namespace and a proc filesystem of that pid namespace on
// /proc, so that the body may choose the pid of its next child with
// set_last_pid.  The body's return value, 100 when it threw, 101 and up
// when the namespaces could not be made.
int in_own_pid_namespace(int (*body)());
// Makes `last` + 1 the next pid given out in the caller's pid namespace.
bool set_last_pid(pid_t last);

}  // namespace ProcTest
