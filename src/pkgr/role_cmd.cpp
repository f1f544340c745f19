/*
 * Runs package tools as child processes under two kinds of locks: a lock file of this program's
 * own, and the locks that the tools themselves hold. The cmd variants go through _cmd_with_logger
 * to run, which builds the environment and time limits, gets the locks through get_lock_for_cmd
 * and starts the child while the LockHold is alive. An environment variable marks that the lock is
 * held, so a nested run waits for the tools but does not try to take the same lock again. Lock
 * waits poll with short random sleeps and end in an exception at the lock timeout or at DEADLINE,
 * whichever comes first.
 */
#include "pkgr/role_cmd.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <random>
#include <set>

#include "binaries/binaries.h"
#include "data/time_hires.h"
#include "errors/carp.h"
#include "errors/errno_guard.h"
#include "errors/exception.h"
#include "logging/logger.h"
#include "os/os.h"
#include "pkgr/text.h"
#include "proc/fuser.h"
#include "proc/proc_fs.h"
#include "proc/ps_parser.h"
#include "saferun/simple.h"

namespace Zembra::Binaries::Role {

namespace {

// Wait times are measured on the monotonic clock, so setting the system time neither shortens nor
// stretches them.
long long monotonic_seconds() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec);
}

[[noreturn]] void fatal(std::string text) { throw Exception::create_base_raw(std::move(text)); }

// A bounded check (Cmd::DEADLINE) ends the lock waits too: a package manager
// that keeps its lock would otherwise hold the check for the whole lock time.
bool past_deadline() { return Cmd::DEADLINE && Cmd::_monotonic_now() >= *Cmd::DEADLINE; }

using Pkgr::env_true;

using StringFunc::join;

// The two ends of a new pseudo-terminal; the child reads from the second.
struct Pty {
  FileUtils::Fd master, slave;
};

// Gives nullopt when any step fails, and run then goes on without a terminal. O_NOCTTY keeps the
// new terminal from becoming this process's controlling terminal.
std::optional<Pty> open_pty() {
  int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0) return std::nullopt;
  Pty pty{FileUtils::Fd(m), {}};
  if (::grantpt(m) != 0 || ::unlockpt(m) != 0) return std::nullopt;
  // The name may sit in a static buffer that the next ptsname call overwrites, so it is used at
  // once.
  const char* name = ::ptsname(m);
  if (!name) return std::nullopt;
  int s = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s < 0) return std::nullopt;
  pty.slave.reset(s);
  return pty;
}

// The file for a lock test: a regular file, opened without following a
// link and without blocking, so nothing planted there can hang the test.
FileUtils::Fd open_lock_file(const std::string& path, struct stat* st) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  FileUtils::Fd handle(fd);
  if (fd < 0 || ::fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) return FileUtils::Fd();
  return handle;
}

// Asks for a write lock on the whole file (length 0 reaches to the end), which conflicts with read
// and write locks alike. The answer has three forms: nullopt for no lock found, a list with the
// holder, or an empty list when a lock exists but the kernel names no process for it.
std::optional<std::vector<pid_t>> fcntl_holders(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  // An open-file-description test also sees this process's own record
  // locks, and closing the probe releases none of them.
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) {
    // Where the first test is not supported the classic one answers instead; it does not report
    // locks that this process holds itself.
    fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (::fcntl(fd, F_GETLK, &fl) != 0) return std::nullopt;
  }
  if (fl.l_type == F_UNLCK) return std::nullopt;
  if (fl.l_pid > 0) return std::vector<pid_t>{fl.l_pid};
  return std::vector<pid_t>{};
}

// Whether the process has the file open (on any descriptor).
bool has_open(pid_t pid, const struct stat& st) {
  const std::string dir = fmt::format("/proc/{}/fd", pid);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (const struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    struct stat other {};
    // stat follows the descriptor's link to the open file, so device and inode identify it even
    // after it was renamed or deleted.
    if (::stat((dir + "/" + e->d_name).c_str(), &other) == 0 && other.st_dev == st.st_dev &&
        other.st_ino == st.st_ino) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// The kernel's lock table, under the proc mount.
constexpr const char* kLockTable = "/locks";

// flock has no test that leaves the lock alone: the kernel's lock table
// names the device and inode of every lock held, and its holder.  On a
// layered file system the table names the layer's device, so an entry
// for the inode on another device counts when its holder has the file open.
std::optional<std::vector<pid_t>> flock_holders(const struct stat& st) {
  std::string text;
  if (!Proc::ProcFs::read_file(PsParser::PROC_PATH + kLockTable, text)) return std::nullopt;
  // The colon in front keeps inode 42 from matching an entry that ends in 142. For inode 42 on
  // device 8:1 the exact text is "08:01:42", with the device numbers in hexadecimal as the table
  // prints them.
  const std::string inode = fmt::format(":{}", static_cast<unsigned long>(st.st_ino));
  const std::string exact =
      fmt::format("{:02x}:{:02x}", major(st.st_dev), minor(st.st_dev)) + inode;
  std::optional<std::vector<pid_t>> out;
  for (const auto& line : Pkgr::split_lines(text)) {
    // "N: FLOCK ADVISORY WRITE PID MAJ:MIN:INODE START END"; "N: -> ..."
    // is a process waiting for the lock, not holding it.
    auto f = Pkgr::split_ws(line);
    if (f.size() < 6 || f[1] != "FLOCK" || !f[5].ends_with(inode)) continue;
    long pid = 0;
    try {
      pid = std::stol(f[4]);
    } catch (const std::exception&) {
      pid = 0;
    }
    // An entry on another device needs a process id that can be checked; without one it is passed
    // over, since the same inode number may belong to an unrelated file.
    if (f[5] != exact && (pid <= 0 || !has_open(static_cast<pid_t>(pid), st))) continue;
    // The list is created before the id is looked at, so a lock on the exact file whose holder is
    // unknown still counts as held, with an empty list.
    if (!out) out.emplace();
    if (pid > 0) out->push_back(static_cast<pid_t>(pid));
  }
  return out;
}

// dnf writes its process id into the file while it holds the lock and takes
// the file over when that process is gone; it refuses a file that holds no
// number.
std::optional<std::vector<pid_t>> pid_file_holders(int fd) {
  char buf[21] = {};
  ssize_t got;
  do got = ::pread(fd, buf, 20, 0);
  while (got < 0 && errno == EINTR);
  if (got <= 0) return std::nullopt;
  std::string text = Pkgr::trim(std::string(buf, static_cast<size_t>(got)));
  // Ten digits are enough for the largest id accepted below, 2147483647, and anything that short
  // fits a long long, so stoll cannot throw.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 10)
    return std::nullopt;
  const long long pid = std::stoll(text);
  if (pid <= 0 || pid > 0x7fffffff) return std::nullopt;
  // A file left behind by a process that has ended does not count as a lock.
  if (::access(fmt::format("/proc/{}/stat", pid).c_str(), F_OK) != 0) return std::nullopt;
  return std::vector<pid_t>{static_cast<pid_t>(pid)};
}

}  // namespace

// Returns nullopt when the lock is free or the file cannot be opened or tested, and an empty list
// when it is held by an unnamed process. Callers must therefore test the optional itself, not
// whether the list has entries.
std::optional<std::vector<pid_t>> tool_lock_holders(const ToolLock& lock) {
  ErrnoGuard keep;
  struct stat st {};
  FileUtils::Fd fd = open_lock_file(lock.path, &st);
  std::optional<std::vector<pid_t>> out;
  if (fd) {
    switch (lock.kind) {
      case LockKind::Fcntl: out = fcntl_holders(fd.get()); break;
      case LockKind::Flock: out = flock_holders(st); break;
      case LockKind::PidFile: out = pid_file_holders(fd.get()); break;
    }
  }
  return out;
}

// DEADLINE is compared with this value, so it has to be set from the same clock, in seconds with a
// fraction.
double Cmd::_monotonic_now() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void LoggerAdapter::info(std::string_view message) { logger_->info(message); }
void LoggerAdapter::warning(std::string_view message) { logger_->warning(message); }
void LoggerAdapter::error(std::string_view message) { logger_->error(message); }

LockHold LockHold::waited() {
  LockHold h;
  h.state_ = State::Waited;
  return h;
}

LockHold LockHold::held(std::optional<FileUtils::Flock> handle, std::unique_ptr<Finally> guard) {
  LockHold h;
  h.state_ = State::Held;
  h.guard_ = std::move(guard);
  h.handle_ = std::move(handle);
  return h;
}

// Moving from an optional leaves it engaged, so exchange is used to empty the source as well; the
// moved-from object then has no handle left to release.
LockHold::LockHold(LockHold&& other) noexcept
    : state_(std::exchange(other.state_, State::None)),
      guard_(std::move(other.guard_)),
      handle_(std::exchange(other.handle_, std::nullopt)) {}

LockHold& LockHold::operator=(LockHold&& other) noexcept {
  // Without this test a self-assignment would release the lock it is meant to keep.
  if (this != &other) {
    release();
    state_ = std::exchange(other.state_, State::None);
    guard_ = std::move(other.guard_);
    handle_ = std::exchange(other.handle_, std::nullopt);
  }
  return *this;
}

LockHold::~LockHold() { release(); }

// Gives up the file lock first and the marker's guard after it. Both resets do nothing on empty
// members, so the destructor may follow an earlier release.
void LockHold::release() {
  handle_.reset();
  guard_.reset();
}

void refuse_option_like(const std::vector<std::string>& names, std::string_view what) {
  for (const auto& n : names) {
    // A name that starts with a dash would be read by the tool as an option: "bash" passes, "-e"
    // and an empty name raise. The first bad name ends the check, and an empty list passes.
    if (n.empty() || n.front() == '-' || n.find('\n') != std::string::npos || n.find('\0') != std::string::npos)
      throw Exception::create("InvalidParameter", {{"name", std::string(what)}, {"value", n}});
  }
}

Cmd::Cmd(CmdOptions options)
    : bin_(std::move(options.bin)),
      lock_timeout_(options.lock_timeout),
      with_arch_suffix_(options.with_arch_suffix) {}

// The base class knows no tool, so a subclass has to override this unless the path is given in the
// options, in which case bin never calls it.
std::string Cmd::bin_path() const { fatal(kNoBinPath); }

const std::vector<std::string>& Cmd::special_lang_env_vars() {
  static const std::vector<std::string> names = {"LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LC_CTYPE"};
  return names;
}

std::map<std::string, std::string> Cmd::_setup_envs() const {
  std::map<std::string, std::string> env;
  // All five variables get the same value, so the tool's language does not depend on the caller's
  // environment, where LC_ALL would override LANG.
  for (const auto& name : special_lang_env_vars()) env[name] = lang();
  const char* enc = std::getenv("PYTHONIOENCODING");
  env["PYTHONIOENCODING"] = (enc && *enc) ? enc : kDefaultPythonIoEncoding;
  env["DEBIAN_FRONTEND"] = kDebianFrontend;
  return env;
}

void Cmd::_sleep_randomly() const {
  static thread_local std::mt19937 gen(std::random_device{}());
  // Sleeps 100 to 149 milliseconds; the random part keeps several waiting processes from trying
  // again in step.
  std::uniform_int_distribution<int> dist(0, 49);
  TimeHiRes::sleep((100 + dist(gen)) / 1000.0);
}

// A path given in the options is used without the checks below. Otherwise the path is looked up on
// the first call, checked and remembered.
const std::string& Cmd::bin() {
  if (!bin_.empty()) return bin_;
  std::string path = bin_path();
  if (path.empty()) fatal(fmt::format(kNoToolFor, class_name()));
  if (::access(path.c_str(), X_OK) != 0) fatal(fmt::format(kNotExecutable, path));
  bin_ = std::move(path);
  return bin_;
}

int Cmd::lock_timeout() {
  // Decided once: a later change of the environment variable has no effect on this object.
  if (!lock_timeout_) lock_timeout_ = env_true(kBaseInstallEnv) ? kLockTimeoutBaseInstall : kLockTimeout;
  return *lock_timeout_;
}

// Meant for messages: the words are joined without quoting, so the result cannot be split back
// into arguments.
std::string Cmd::_command_line(const std::vector<std::string>& words) {
  std::vector<std::string> all{bin()};
  all.insert(all.end(), words.begin(), words.end());
  return join(all, kSeparator);
}

SafeRun::Extra Cmd::run(RunOptions options) {
  const std::string program = bin();

  // rpm on some hosts misbehaves without a terminal: give it one as input.
  std::optional<Pty> pty;
  // This replaces whatever input the caller asked for, even when no terminal can be opened. The
  // Pty is declared outside the block because only its descriptor number is passed on, and it has
  // to stay open until the child has ended.
  if (::geteuid() == 0 && program.ends_with("bin/rpm") && OS::retry_rpm_cmd_no_tty_hack()) {
    pty = open_pty();
    if (pty)
      options.stdin_ = SafeRun::Descriptor{pty->slave.get()};
    else
      options.stdin_ = std::nullopt;
  }

  SafeRun::ExtraOptions o;
  o.program = program;
  o.envs = _setup_envs();
  o.args = options.args;
  if (options.stdin_) o.stdin_ = *options.stdin_;
  if (options.stdout_) o.stdout_ = *options.stdout_;
  if (options.stderr_) o.stderr_ = *options.stderr_;
  if (options.timeout) o.timeout = options.timeout;
  if (DEADLINE) {
    // What is left of the deadline, at least a moment so the run still fails cleanly.
    double left = std::max(*DEADLINE - _monotonic_now(), 0.01);
    double asked = o.timeout.value_or(SafeRun::Object::DEFAULT_TIMEOUT);
    // An asked timeout of 0 or less means no limit, so the deadline alone applies. With 3 seconds
    // left, asking for 10 gives 3, asking for 2 gives 2 and asking for 0 gives 3.
    o.timeout = asked > 0 ? std::min(asked, left) : left;
  }
  if (options.read_timeout) o.read_timeout = options.read_timeout;
  if (options.logger) {
    CmdLogger* logger = options.logger;
    o.logger = [logger](const std::string& line) { logger->info(line); };
  }
  o.buffer = options.buffer;

  // Held until the child has ended, and released when the runner raises.
  LockHold hold = get_lock_for_cmd(options.logger, options.args);
  if (options.die_on_error) return SafeRun::Extra::new_or_die(std::move(o));
  return SafeRun::Extra(std::move(o));
}

SafeRun::Extra Cmd::run_or_die(const std::vector<std::string>& words) {
  return run(RunOptions{.args = words, .die_on_error = true});
}

CmdResult Cmd::_cmd_with_logger(bool with_timeouts, CmdLogger* logger, const std::vector<std::string>& words) {
  // The runner gets the address of this local string, so it is moved into the result only after
  // run has returned.
  std::string buffer;
  RunOptions o{.args = words, .logger = logger, .buffer = &buffer};
  if (!with_timeouts) {
    o.timeout = 0;
    o.read_timeout = 0;
  }
  auto record = run(std::move(o));
  int status = record.CHILD_ERROR().value_or(0);
  if (logger && status != 0) logger->warning(record.autopsy().value_or("") + kSeparator + buffer);
  return CmdResult{std::move(buffer), status};
}

CmdResult Cmd::cmd(const std::vector<std::string>& words) { return cmd_with_logger(nullptr, words); }

CmdResult Cmd::cmd_with_logger(CmdLogger* logger, const std::vector<std::string>& words) {
  return _cmd_with_logger(true, logger, words);
}

CmdResult Cmd::cmd_with_logger_no_timeout(CmdLogger* logger, const std::vector<std::string>& words) {
  return _cmd_with_logger(false, logger, words);
}

// The warning does not replace the result; the caller still gets the status and the output.
CmdResult Cmd::cmd_but_warn_on_fail(const std::vector<std::string>& words) {
  CmdResult r = cmd(words);
  if (r.status != 0) Carp::warn(fmt::format(kFailedRun, bin(), join(words, ' '), r.status, r.output));
  return r;
}

LockHold Cmd::get_lock_for_cmd(CmdLogger* logger, const std::vector<std::string>& words) {
  if (!needs_lock(words)) return LockHold{};
  // The marker is set by a parent process or by an outer run in this one. Trying for the lock here
  // would then wait for a holder that is itself waiting for this command, until the timeout.
  if (env_true(kParentMarker)) {
    if (logger) logger->info(fmt::format(kParentHolds, std::getenv(kParentMarker)));
    wait_for_locks(logger);
    return LockHold::waited();
  }
  // Own lock first, then the tools' locks, and the marker last, so that it is set only once both
  // steps have succeeded.
  std::optional<FileUtils::Flock> handle = hold_lock(logger, words);
  // A failed wait releases the handle on the way out.
  wait_for_locks(logger);
  ::setenv(kParentMarker, std::to_string(::getpid()).c_str(), 1);
  auto guard = std::make_unique<Finally>([] { ::unsetenv(kParentMarker); });
  return LockHold::held(std::move(handle), std::move(guard));
}

std::optional<FileUtils::Flock> Cmd::hold_lock(CmdLogger* logger, const std::vector<std::string>& words) {
  auto name = lock_to_hold();
  // A class without a lock name takes no lock of its own, but the caller still waits for the
  // tools' locks.
  if (!name || name->empty()) return std::nullopt;
  if (name->find('/') != std::string::npos) fatal(kSlashInLockName);

  struct stat st {};
  // lstat does not follow links, so a link to a directory is refused. The result of mkdir is not
  // read; the second lstat decides, which also covers another process creating the directory in
  // between.
  if (::lstat(_DIR_PATH.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    ::mkdir(_DIR_PATH.c_str(), 0700);
    if (::lstat(_DIR_PATH.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) fatal(fmt::format(kNoLockDir, _DIR_PATH));
  }
  // A directory that someone else may write could hold a planted link.
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)))
    fatal(fmt::format(kNoLockDir, _DIR_PATH));

  const std::string path = _DIR_PATH + "/" + *name;
  const int limit = lock_timeout();
  // Close-on-exec matters for the lock: a child that inherited this open file would keep the flock
  // alive after it is released here.
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) fatal(fmt::format(kLockOpenFailed, path, errno_text(errno)));
  FileUtils::Fd handle(fd);

  const long long start = monotonic_seconds();
  long long failed = 0;
  while (monotonic_seconds() - start < limit && !past_deadline()) {
    // The try does not block, so the time limits are checked and progress is logged between tries.
    // With a limit of 0 the loop makes no try and the timeout is raised at once.
    if (auto lock = FileUtils::Flock::flock(handle, {"EX", "NB"})) return lock;
    if (logger) {
      ++failed;
      if (failed == 1) logger->info(std::string(kLockWaitFirst) + kSeparator + _command_line(words));
      if (failed % kInfoEvery == 0) logger->info(std::string(kLockWaitStill) + kSeparator + bin());
    }
    _sleep_randomly();
  }
  std::string message = kLockTimedOut + bin();
  if (logger) logger->error(message);
  fatal(message);
}

// Returns 1 once a single pass finds every file free, and raises when time runs out. It only looks
// at the locks and takes none.
int Cmd::wait_for_locks(CmdLogger* logger) {
  const auto files = locks_to_wait_for();
  if (files.empty()) return 1;
  const int limit = lock_timeout();
  const long long start = monotonic_seconds();
  long long passes = 0;
  while (monotonic_seconds() - start < limit && !past_deadline()) {
    size_t held = 0;
    for (const auto& file : files) held += tool_lock_holders(file) ? 1 : 0;
    if (held == 0) return 1;
    if (logger) {
      // The count starts at 0, so the first pass that finds a lock logs right away, then every
      // kInfoEvery passes.
      if (passes % kInfoEvery == 0)
        logger->info(fmt::format(kToolLocksHeld, held) + kSeparator + bin());
      ++passes;
    }
    _sleep_randomly();
  }
  fatal(kToolLocksTimedOut + bin());
}

// Reports each held lock file with the largest age among its holders, without waiting. Holders are
// collected for all files first, and ps is looked up only if there are some.
std::vector<std::pair<std::string, long long>> Cmd::get_active_locks() {
  std::vector<std::pair<std::string, long long>> out;
  std::vector<std::pair<std::string, std::vector<pid_t>>> held;
  for (const auto& lock : locks_to_wait_for()) {
    auto holders = tool_lock_holders(lock);
    if (!holders) continue;
    // A holder the lock does not name: those that have the file open.
    if (holders->empty())
      for (const auto& [file, pids] : Fuser::check({lock.path})) holders->insert(holders->end(), pids.begin(), pids.end());
    held.emplace_back(lock.path, std::move(*holders));
  }
  if (held.empty()) return out;
  const std::string ps = Binaries::path(kPsTool);
  for (const auto& [file, pids] : held) {
    long long age = 0;
    for (pid_t pid : pids) {
      std::vector<std::string> command{ps};
      for (const char* o : kPsElapsedOptions) command.emplace_back(o);
      command.push_back(std::to_string(pid));
      auto text = SafeRun::Simple::saferunnoerror(command);
      long long value = 0;
      if (text && !text->empty()) {
        try {
          // stoll skips the blanks ps may put in front of the number. A process that ended
          // meanwhile gives no number and counts as 0, so ages of 30, 120 and a vanished holder
          // give 120.
          value = std::stoll(*text);
        } catch (const std::exception&) {
          value = 0;
        }
      }
      if (value > age) age = value;
    }
    out.emplace_back(file, age);
  }
  return out;
}

}  // namespace Zembra::Binaries::Role
