// Zembra::SafeRun::Spawn: the start of a program for the runners, and the
// signal and descriptor state every started program gets.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace Zembra::SafeRun::Spawn {

// Starts `argv[0]` (searched in PATH when it has no slash) with the
// descriptors in_fd, out_fd and err_fd as its 0, 1 and 2 (-1: inherit) and
// `envp` (unset: the current environment).  Every signal gets its default
// disposition except SIGHUP and SIGPIPE, which keep ours; the mask is
// empty; descriptors above 2 are closed.  Returns the pid, or the error
// number of the failed start (posix_spawn's own error: a start failure is
// never guessed from the child's exit code).  With `own_group` the program
// starts as the leader of a process group of its own.
struct Result {
  pid_t pid = -1;
  int error = 0;
};
Result spawn(const std::vector<std::string>& argv, const std::vector<std::string>* envp,
             int in_fd, int out_fd, int err_fd, bool own_group = false);

// The same child state for a forked child before exec: default
// dispositions (SIGHUP and SIGPIPE kept), empty mask, descriptors above 2
// marked close-on-exec.
void reset_child_state();

// For a process that ignored SIGHUP for the programs it starts and then
// handles it itself (a handled signal would reach an executed program as
// the default): with this set, a forked child's SIGHUP is ignored again
// before exec, so that the daemons that the launches start keep ignoring
// it.  Programs started through spawn() get the default; they are the
// runs that such a process ends itself.
void keep_hangup_ignored_in_forked_children(bool keep) noexcept;

// Sets one signal's disposition for the guard's lifetime: SIGCHLD to the
// default while a child of ours runs (so that it stays ours to reap, never
// reaped behind our back), SIGPIPE to ignored while we feed a child's input
// (so that a closed input is an error, not our end).
class SignalGuard {
 public:
  SignalGuard(int sig, void (*handler)(int));
  ~SignalGuard();
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;

 private:
  int sig_;
  bool active_ = false;
  struct sigaction old_ {};
};

// NUL-terminated pointer arrays over the texts (which must outlive them).
std::vector<char*> c_array(const std::vector<std::string>& texts);

}  // namespace Zembra::SafeRun::Spawn
