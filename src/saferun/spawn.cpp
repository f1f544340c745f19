/*
 * Child state is set up in two ways: spawn describes it to posix_spawnp, which also starts the
 * program, while reset_child_state applies it directly in a process that has already forked and
 * will exec. SignalGuard is separate from both: it changes a signal's action in the calling
 * process and puts the old one back.
 */
#include "saferun/spawn.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

extern "C" char** environ;

namespace Zembra::SafeRun::Spawn {

namespace {

bool keeps_disposition(int sig) { return sig == SIGHUP || sig == SIGPIPE; }

// Read by reset_child_state from the child's own copy of memory, so it must be set before the
// fork.
bool g_ignore_hangup_in_children = false;

}  // namespace

SignalGuard::SignalGuard(int sig, void (*handler)(int)) : sig_(sig) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  ::sigemptyset(&sa.sa_mask);
  // If sigaction fails, old_ holds no saved action, and the destructor must not install it.
  active_ = ::sigaction(sig, &sa, &old_) == 0;
}

SignalGuard::~SignalGuard() {
  if (active_) ::sigaction(sig_, &old_, nullptr);
}

std::vector<char*> c_array(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  // The const_cast only fits the char* arrays that posix_spawnp takes; it does not write to the
  // strings.
  for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

Result spawn(const std::vector<std::string>& argv, const std::vector<std::string>* envp,
             int in_fd, int out_fd, int err_fd, bool own_group) {
  Result result;
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  if (int e = ::posix_spawn_file_actions_init(&fa)) {
    result.error = e;
    return result;
  }
  if (int e = ::posix_spawnattr_init(&attr)) {
    ::posix_spawn_file_actions_destroy(&fa);
    result.error = e;
    return result;
  }
  // These calls return their error number instead of setting errno. e keeps the first failure, and
  // later steps run only while it is 0.
  int e = 0;
  const int src[3] = {in_fd, out_fd, err_fd};
  // The copies are made in the order 0, 1, 2: with an out_fd given, an err_fd of 1 would mean the
  // new standard output. Equal out_fd and err_fd merge the two streams.
  for (int target = 0; target < 3 && !e; ++target)
    if (src[target] >= 0) e = ::posix_spawn_file_actions_adddup2(&fa, src[target], target);
  // Actions run in the order they were added, so closing must come last or the sources of the
  // copies would be gone.
  if (!e) e = ::posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  sigset_t defaults, mask;
  ::sigfillset(&defaults);
  ::sigdelset(&defaults, SIGHUP);
  ::sigdelset(&defaults, SIGPIPE);
  // glibc keeps its two internal signals (32 and 33) out of sigfillset, and
  // its spawn child sets them to ignored when we handle them; a program
  // would then start with them ignored.  Ask for their defaults by bit.
  defaults.__val[0] |= (1UL << (32 - 1)) | (1UL << (33 - 1));
  ::sigemptyset(&mask);
  if (!e) e = ::posix_spawnattr_setsigdefault(&attr, &defaults);
  if (!e) e = ::posix_spawnattr_setsigmask(&attr, &mask);
  // posix_spawn ignores an attribute whose flag is not set.
  int flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 stands for a new group with the child's own pid as its id.
    if (!e) e = ::posix_spawnattr_setpgroup(&attr, 0);
  }
  if (!e) e = ::posix_spawnattr_setflags(&attr, static_cast<short>(flags));
  if (!e) {
    auto args = c_array(argv);
    std::vector<char*> env;
    if (envp) env = c_array(*envp);
    pid_t pid = -1;
    e = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp ? env.data() : environ);
    // A failed start leaves pid unspecified, so the result keeps its -1.
    if (!e) result.pid = pid;
  }
  result.error = e;
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&fa);
  return result;
}

void reset_child_state() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  // sigaction refuses the numbers that glibc keeps for itself; that failure is harmless and
  // ignored.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP || keeps_disposition(sig)) continue;
    ::sigaction(sig, &dfl, nullptr);
  }
  // SIGHUP and SIGPIPE: an ignored one stays ignored; a handled one would
  // be reset by exec anyway, but SIGHUP is ignored again when asked for.
  if (g_ignore_hangup_in_children) {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    ::sigemptyset(&ign.sa_mask);
    ::sigaction(SIGHUP, &ign, nullptr);
  }
  sigset_t empty;
  ::sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  // Marking instead of closing keeps the descriptors usable until the exec. Where close_range or
  // its flag is not supported, they are marked one by one, with a cap of 65536 so that a huge
  // limit does not make the loop endless.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    long max = ::sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < max && fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
}

void keep_hangup_ignored_in_forked_children(bool keep) noexcept { g_ignore_hangup_in_children = keep; }

}  // namespace Zembra::SafeRun::Spawn
