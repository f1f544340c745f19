// Zembra::Binaries::Role::Cmd: the base of every package-tool wrapper.
//
// It finds the tool, runs it to completion through the extended runner with
// a fixed environment, captures what it prints (standard output and
// standard error together, in arrival order) and serialises the runs that
// change the package database: an exclusive lock of its own, shared by the
// wrappers of one family, plus a wait until no process holds the package
// managers' own locks, each tested the way its tool takes it.  Both waits are bounded by lock_timeout()
// and a held lock belongs to a LockHold object, so it is released on every
// path, exceptions included.
//
//   Zembra::Binaries::Debian::DpkgQuery q;
//   auto r = q.cmd({"-W", "--", "bash"});      // r.output, r.status
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fileutils/flock.h"
#include "saferun/extra.h"
#include "logging/finally.h"

namespace Zembra {
class Logger;
}

namespace Zembra::Binaries::Role {

// What the wrappers log to: a logger with info, warning and error.
class CmdLogger {
 public:
  virtual ~CmdLogger() = default;
  virtual void info(std::string_view message) = 0;
  virtual void warning(std::string_view message) = 0;
  virtual void error(std::string_view message) = 0;
};

// A CmdLogger over the panel's logger.
class LoggerAdapter : public CmdLogger {
 public:
  explicit LoggerAdapter(std::shared_ptr<Zembra::Logger> logger) : logger_(std::move(logger)) {}
  void info(std::string_view message) override;
  void warning(std::string_view message) override;
  void error(std::string_view message) override;
  const std::shared_ptr<Zembra::Logger>& logger() const { return logger_; }

 private:
  std::shared_ptr<Zembra::Logger> logger_;
};

// One tool run: everything it printed, and its wait status.
struct CmdResult {
  std::string output;
  int status = 0;
};

// Field values given to a new wrapper.
struct CmdOptions {
  std::string bin = {};
  std::optional<int> lock_timeout = {};
  bool with_arch_suffix = false;
};

// Options of run(); the runner options that are set pass through unchanged.
struct RunOptions {
  std::vector<std::string> args = {};
  bool die_on_error = false;
  CmdLogger* logger = nullptr;
  std::optional<SafeRun::Input> stdin_ = {};
  std::optional<SafeRun::Output> stdout_ = {};
  std::optional<SafeRun::Output> stderr_ = {};
  std::optional<double> timeout = {};
  std::optional<double> read_timeout = {};
  std::string* buffer = nullptr;  // combined output of both streams
};

// The answer of get_lock_for_cmd.  None: the action needs no lock.
// Waited: an ancestor holds the lock and the tools' lock files were free.
// Held: this process holds the lock (the handle, when the class has a lock
// name) and has set the parent marker; both go with the object.
class LockHold {
 public:
  enum class State { None, Waited, Held };
  LockHold() = default;
  static LockHold waited();
  static LockHold held(std::optional<FileUtils::Flock> handle, std::unique_ptr<Finally> guard);
  // A moved-from hold is None and releases nothing.
  LockHold(LockHold&& other) noexcept;
  LockHold& operator=(LockHold&& other) noexcept;
  ~LockHold();

  State state() const { return state_; }
  explicit operator bool() const { return state_ != State::None; }
  const std::optional<FileUtils::Flock>& handle() const { return handle_; }
  // Releases the lock and deletes the marker now.
  void release();

 private:
  State state_ = State::None;
  // The handle is declared after the guard, so it goes first: the lock is
  // released, then the marker deleted.
  std::unique_ptr<Finally> guard_;
  std::optional<FileUtils::Flock> handle_;
};

// How a package manager takes its lock on a file, and so how it is tested:
// - Fcntl: a write record lock (rpm, dpkg, apt), seen with F_OFD_GETLK;
// - Flock: a whole-file flock (debconf), seen in /proc/locks;
// - PidFile: the file names a live process (dnf; its flock lasts a moment).
// A file that is merely open is not locked.
enum class LockKind { Fcntl, Flock, PidFile };

struct ToolLock {
  std::string path;
  LockKind kind = LockKind::Fcntl;
};

// The processes that hold the lock on the file: nullopt when it is free (or
// missing, or no regular file); an empty list when it is locked by a
// holder whose process id cannot be told.  Never takes the lock itself.
std::optional<std::vector<pid_t>> tool_lock_holders(const ToolLock& lock);

class Cmd {
 public:
  // Lock directory, created 0700 when missing (tests point it elsewhere).
  static inline std::string _DIR_PATH = "/run/zembra_pkgr_locks";
  static constexpr const char* kParentMarker = "ZEMBRA_RPM_LOCKED_IN_PARENT";
  static constexpr const char* kBaseInstallEnv = "ZEMBRA_BASE_INSTALL";
  static constexpr int kLockTimeout = 5400;
  static constexpr int kLockTimeoutBaseInstall = 10800;
  static constexpr const char* kLang = "C.UTF-8";
  static constexpr const char* kDefaultPythonIoEncoding = "utf-8";
  static constexpr const char* kDebianFrontend = "noninteractive";
  static constexpr char kSeparator = ' ';  // joins words, autopsy and output
  static constexpr int kInfoEvery = 40;    // failed tries between progress lines
  // Program and options that print the elapsed seconds of one process.
  static constexpr const char* kPsTool = "ps";
  static constexpr const char* kPsElapsedOptions[] = {"-o", "etimes=", "-p"};

  static constexpr const char* kNoBinPath = "The package-tool wrapper does not name its tool.";
  static constexpr const char* kNoToolFor = "No package tool found for {}.";
  static constexpr const char* kNotExecutable = "The package tool “{}” is not executable.";
  static constexpr const char* kSlashInLockName = "The package-tool lock name must not contain “/”.";
  static constexpr const char* kNoLockDir = "The package-tool lock directory “{}” cannot be made.";
  static constexpr const char* kLockOpenFailed = "The package-tool lock file “{}” cannot be opened: {}";
  static constexpr const char* kLockWaitFirst = "Waiting for the package-tool lock to run:";
  static constexpr const char* kLockWaitStill = "Still waiting for the package-tool lock to run";
  static constexpr const char* kLockTimedOut = "Timed out waiting for the package-tool lock to run ";
  static constexpr const char* kParentHolds = "The package-tool lock is held by the parent process {}.";
  static constexpr const char* kToolLocksHeld = "Waiting for {} package-manager lock file(s) to be released by";
  static constexpr const char* kToolLocksTimedOut =
      "Timed out waiting for the package managers' lock files to run ";
  static constexpr const char* kFailedRun = "The command {} {} failed with status {}: {}";

  // While set (monotonic seconds), no tool run or lock wait lasts beyond
  // it: a bounded check sets it for its length (see Zembra::Pkgr).
  static inline std::optional<double> DEADLINE;
  static double _monotonic_now();

  explicit Cmd(CmdOptions options = {});
  virtual ~Cmd() = default;
  Cmd(const Cmd&) = delete;
  Cmd& operator=(const Cmd&) = delete;

  // The class name, for messages.
  virtual std::string class_name() const { return "Zembra::Binaries::Role::Cmd"; }
  // Where the tool is; "" when it has none.  The default fails.
  virtual std::string bin_path() const;
  virtual std::vector<ToolLock> locks_to_wait_for() const { return {}; }
  virtual std::optional<std::string> lock_to_hold() const { return std::nullopt; }
  virtual bool needs_lock(const std::vector<std::string>& words) const { return false; }
  virtual std::string lang() const { return kLang; }
  virtual std::map<std::string, std::string> _setup_envs() const;
  // The pause between tries: 0.100 to 0.150 s.
  virtual void _sleep_randomly() const;

  static const std::vector<std::string>& special_lang_env_vars();

  // The tool's absolute path, fixed at first use.
  const std::string& bin();
  int lock_timeout();
  bool with_arch_suffix() const { return with_arch_suffix_; }
  void set_with_arch_suffix(bool value) { with_arch_suffix_ = value; }

  CmdResult cmd(const std::vector<std::string>& words);
  CmdResult cmd_with_logger(CmdLogger* logger, const std::vector<std::string>& words);
  CmdResult cmd_with_logger_no_timeout(CmdLogger* logger, const std::vector<std::string>& words);
  CmdResult cmd_but_warn_on_fail(const std::vector<std::string>& words);
  SafeRun::Extra run(RunOptions options);
  SafeRun::Extra run_or_die(const std::vector<std::string>& words);

  LockHold get_lock_for_cmd(CmdLogger* logger, const std::vector<std::string>& words);
  std::optional<FileUtils::Flock> hold_lock(CmdLogger* logger, const std::vector<std::string>& words);
  int wait_for_locks(CmdLogger* logger);
  std::vector<std::pair<std::string, long long>> get_active_locks();

 protected:
  CmdResult _cmd_with_logger(bool with_timeouts, CmdLogger* logger, const std::vector<std::string>& words);
  // The command line of a message: the tool path and the words.
  std::string _command_line(const std::vector<std::string>& words);

 private:
  std::string bin_;
  std::optional<int> lock_timeout_;
  bool with_arch_suffix_ = false;
};

// Refuses outside names that a tool would read as an option (a leading
// "-") or that are empty: InvalidParameter naming the value.
void refuse_option_like(const std::vector<std::string>& names, std::string_view what = "name");

}  // namespace Zembra::Binaries::Role
