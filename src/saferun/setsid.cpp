/*
 * full_daemonize returns in the grandchild and, with keep_parent, in the caller too. The middle
 * process leaves through middle_fails, _exit or end_like, which repeats the grandchild's end so
 * that the caller's wait sees it. The setsid call and the second fork go through replaceable
 * function pointers.
 */
#include "saferun/setsid.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

#include "errors/exception.h"
#include "saferun/child_status.h"
#include "saferun/fd_io.h"
#include "saferun/fork_async.h"
#include "saferun/spawn.h"

namespace Zembra::Sys::Setsid {

long _setsid_raw() { return ::syscall(SETSID); }
pid_t _fork() { return ::fork(); }
long (*_setsid_call)() = _setsid_raw;
pid_t (*_second_fork)() = _fork;

namespace {

constexpr const char* kSetsidFailure = "The system failed to start a new session: ";
constexpr const char* kForkFailure = "The system failed to fork the detached process: ";

// fork copies unwritten buffers, so text left in them could be printed by two processes; _exit
// would lose it.
void flush_all() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
}

[[noreturn]] void middle_fails(const char* what, int err) {
  ForkAsync::_print(std::string(what) + errno_text(err));
  // An exit code has eight bits: 256 would arrive as 0 and look like success.
  ForkAsync::_exit_child(err > 0 && err < 256 ? err : ForkAsync::DEFAULT_ERROR_CODE);
}

// Ends this process the way `status` says the grandchild ended.
[[noreturn]] void end_like(int status) {
  flush_all();
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);  // the grandchild's core is the one that counts
    ::signal(sig, SIG_DFL);
    // A blocked signal would stay pending, and the process would reach the _exit below instead of
    // dying by it.
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, sig);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::kill(::getpid(), sig);
    ::_exit(128 + sig);  // a signal whose default is not to end a process
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : ForkAsync::DEFAULT_ERROR_CODE);
}

}  // namespace

pid_t full_daemonize(Options options) {
  flush_all();
  // The guard's destructor runs on both returns, so the grandchild also gets the old SIGCHLD
  // action back.
  std::optional<SafeRun::Spawn::SignalGuard> chld;
  if (options.keep_parent) chld.emplace(SIGCHLD, SIG_DFL);
  pid_t middle = ::fork();
  if (middle < 0)
    throw Exception::create("IO::ForkError", {{"error", std::to_string(errno)}});
  if (middle > 0) {
    if (!options.keep_parent) ::_exit(0);
    int saved_errno = errno;
    auto status = SafeRun::FdIo::wait_child(middle, std::nullopt);
    SafeRun::set_last_child_status(status.value_or(-1));
    errno = saved_errno;
    return middle;
  }

  // Middle process.
  if (_setsid_call() == -1) middle_fails(kSetsidFailure, errno);
  if (options.keep_parent) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &dfl, nullptr);
  }
  // The session leader could acquire a controlling terminal by opening one; its child is no leader
  // and cannot.
  pid_t grandchild = _second_fork();
  if (grandchild < 0) middle_fails(kForkFailure, errno);
  if (grandchild > 0) {
    if (!options.keep_parent) ::_exit(0);
    auto status = SafeRun::FdIo::wait_child(grandchild, std::nullopt);
    // A wait status holds the exit code in bits 8 to 15, hence the shift for the fallback.
    end_like(status.value_or(ForkAsync::DEFAULT_ERROR_CODE << 8));
  }
  return 0;
}

}  // namespace Zembra::Sys::Setsid
