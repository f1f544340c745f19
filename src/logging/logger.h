// Zembra::Logger: time-stamped lines in the panel's error log, the gravest
// copied to the panic log, echoed on the terminal when asked, with stack
// traces when tracing is on.  Loggers are shared: asking twice with the
// same options gives the same object.
//
//   auto log = Zembra::Logger::create({.log_pid = true});
//   log->warn("The pid file is stale.");
//
// Log files are opened append-only with O_NOFOLLOW and created 0600
// (exactly, whatever the umask), without blocking in the open; only a
// regular file of root's (or the running account's) is taken.  A file that
// cannot be opened, or anything else at the path (a FIFO, a device, a link,
// another account's file), sends the lines to standard error.  The fatal levels (die, panic) write the line and
// then throw a base-kind Zembra::Exception naming the level, the pid and the
// message; the run ends with it unless a caller catches it.
#pragma once

#include <fcntl.h>

#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace Zembra {

// Options of a logger; every option given is part of its identity.
struct LoggerOptions {
  std::optional<bool> open_now{};
  std::optional<bool> use_no_files{};
  std::optional<bool> no_load_from_cache{};
  std::optional<bool> backtrace{};
  std::optional<bool> log_pid{};
  std::optional<bool> timestamp_prefix{};
  std::optional<bool> use_stdout{};
  std::optional<std::string> alternate_logfile{};
};

// One log line's content.  output: 0 none, 1 standard output, 2 standard
// error, 3 both.
struct LogRecord {
  std::string message;
  std::string level;
  int output = 0;
  std::optional<bool> backtrace;  // unset: the logger's setting
  std::string service;            // empty: the program name
  bool die = false;
  bool use_no_files = false;
  bool use_fullmsg = false;
  std::string subject;
};

struct LogDebugOptions {
  bool force = false;
  bool backtrace = false;
  int output = 1;
};

class Logger {
 public:
  using Options = LoggerOptions;
  using Record = LogRecord;
  using DebugOptions = LogDebugOptions;

  // Package settings.
  static inline std::optional<bool> ENABLE_BACKTRACE;
  static inline std::string STD_LOG_FILE = "/usr/local/zembra/logs/error_log";
  static inline std::string PANIC_LOG_FILE = "/usr/local/zembra/logs/panic_log";
  static inline bool DISABLE_OUTPUT = false;
  static inline bool ALWAYS_OUTPUT_TO_STDERR = false;
  // While this file exists, loggers made without a backtrace option trace.
  static inline std::string TRACE_TOUCH_FILE = "/usr/local/zembra/logs/trace_on";
  // Descriptors of the terminal echo (tests point them elsewhere).
  static inline int echo_out_fd = 1;
  static inline int echo_err_fd = 2;

  // How a log file is opened: appended to, made when missing (the safe
  // open adds no-follow, non-blocking and close-on-exec).
  static constexpr int kLogFileFlags = O_WRONLY | O_APPEND | O_CREAT;
  static constexpr unsigned kLogFilePermissions = 0600;
  static constexpr std::string_view kDefaultMessage = "Something went wrong.";
  static constexpr std::string_view kNoOptionsSignature = "__default__";

  // Level words.
  static constexpr std::string_view kInfo = "info", kWarn = "warn", kError = "error", kDie = "die",
                                    kPanic = "panic", kRaw = "raw", kInvalid = "invalid",
                                    kDeprecated = "deprecated", kDebug = "debug";

  // The logger for these options (the constructor of the system): the
  // cached one, its `cloned` counter raised, unless no_load_from_cache.
  // open_now together with use_no_files raises InvalidParameter.
  static std::shared_ptr<Logger> create(const Options& options = {});
  static void clear_singleton_stash();

  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool info(std::string_view message);
  bool success(std::string_view message) { return info(message); }
  bool out(std::string_view message) { return info(message); }
  bool warn(std::string_view message);
  bool warning(std::string_view message) { return warn(message); }
  bool error(std::string_view message);
  [[noreturn]] void die(std::string_view message);
  [[noreturn]] void fatal(std::string_view message) { die(message); }
  [[noreturn]] void panic(std::string_view message);
  bool invalid(std::string_view message);
  void deprecated(std::string_view message);
  bool raw(std::string_view message);
  // The record written, or nothing while debugging is off (Zembra::Debug::level)
  // and the call is not forced.
  std::optional<Record> debug(std::string_view message, DebugOptions options = {},
                              std::source_location where = std::source_location::current());

  // The core writer: true, or false when a write failed.  A fatal level or a
  // record with `die` throws after writing.
  bool logger(Record record);

  // Logs at `level` under `progname`, echoing on standard output unless
  // `nostdout`; traced by ENABLE_BACKTRACE or, unset, the touch file.
  static bool zqlog(std::string_view message, std::string_view level, std::string_view progname,
                    bool nostdout = false);

  bool get_backtrace() const;
  // The message followed by a sanitised stack trace.
  std::string backtrace(std::string_view message) const;

  // The program name of log lines: argv[0] without directories, without
  // what follows the first dot that has something after it, and without
  // what follows the first space; cached per pid.
  static std::string find_progname();
  static std::string _progname_from(std::string_view argv0);

  int get_fh() const { return log_fd_; }
  bool set_fh(int fd);
  // Reopens standard error for appending to STD_LOG_FILE.
  static bool redirect_stderr_to_error_log();

  // 0: this is the built command, never a development sandbox or test machine.
  static int is_sandbox() { return 0; }
  static int is_smoker() { return 0; }

  const Options& options() const { return options_; }
  int cloned() const { return cloned_; }
  bool usingstderr() const { return usingstderr_; }
  const std::string& alternate_logfile() const { return alternate_logfile_; }

 private:
  explicit Logger(const Options& options);
  static std::string signature(const Options& options);
  void open_log_file();
  void write_panic_log(const std::string& stamp, const Record& r, const std::string& progname);
  bool echo_output(std::string_view level) const;

  Options options_;
  int cloned_ = 0;
  bool handed_out_ = false;
  std::optional<bool> backtrace_;
  std::string alternate_logfile_;
  int log_fd_ = -1;
  bool owns_fd_ = false;
  bool usingstderr_ = false;
};

}  // namespace Zembra
