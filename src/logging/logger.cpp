#include "logging/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/string_func.h"
#include "errors/time_local.h"
#include "errors/carp.h"
#include "errors/exception.h"
#include "posix/open.h"
#include "logging/debug.h"

namespace Zembra {

namespace {

std::map<std::string, std::shared_ptr<Logger>>& stash() {
  static std::map<std::string, std::shared_ptr<Logger>> s;
  return s;
}

// The trace touch file counts only as a regular file of root's (or the
// running account's), never through a link: no other account turns on the
// traces of root's runs.
bool trace_marker_present(const std::string& p) {
  int saved = errno;
  struct stat st {};
  bool r = !p.empty() && ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           FileUtils::Open::owned_by_root_or_self(st.st_uid);
  errno = saved;
  return r;
}

// A log file of the logger: appended to only when it is a regular file of
// root's (or the running account's); a FIFO, a device or a link planted at
// the path never blocks a run nor takes its lines.  -1 otherwise.
int open_log_for_append(const std::string& path) {
  try {
    return FileUtils::Open::open_regular_file(path, Logger::kLogFileFlags, Logger::kLogFilePermissions);
  } catch (const Exception&) {
    return -1;  // an unusable path
  }
}

std::string message_or_default(std::string_view m) {
  if (m.empty() || m == "0") return std::string(Logger::kDefaultMessage);
  return std::string(m);
}

bool stdin_is_terminal() {
  int saved = errno;
  bool r = ::isatty(0) == 1;
  errno = saved;
  return r;
}

Logger::Record make_record(std::string_view level, std::string message, int output, bool backtrace) {
  Logger::Record r;
  r.level = std::string(level);
  r.message = std::move(message);
  r.output = output;
  r.backtrace = backtrace;
  return r;
}

Logger::Record with_service(Logger::Record r, std::string service) {
  r.service = std::move(service);
  r.die = false;
  return r;
}

}  // namespace

std::string Logger::signature(const Options& o) {
  std::vector<std::pair<std::string, std::string>> parts;
  auto add = [&](const char* name, const std::optional<bool>& v) {
    if (v) parts.emplace_back(name, *v ? "1" : "0");
  };
  add("backtrace", o.backtrace);
  add("log_pid", o.log_pid);
  add("no_load_from_cache", o.no_load_from_cache);
  add("open_now", o.open_now);
  add("timestamp_prefix", o.timestamp_prefix);
  add("use_no_files", o.use_no_files);
  add("use_stdout", o.use_stdout);
  if (o.alternate_logfile) parts.emplace_back("alternate_logfile", *o.alternate_logfile);
  if (parts.empty()) return std::string(kNoOptionsSignature);
  std::sort(parts.begin(), parts.end());
  std::string sig;
  for (auto& [k, v] : parts) {
    if (!sig.empty()) sig += ',';
    sig += k + "=>" + v;
  }
  return sig;
}

Logger::Logger(const Options& options) : options_(options) {
  backtrace_ = options.backtrace;
  if (options.alternate_logfile) alternate_logfile_ = *options.alternate_logfile;
}

Logger::~Logger() {
  if (owns_fd_ && log_fd_ >= 0) ::close(log_fd_);
}

std::shared_ptr<Logger> Logger::create(const Options& options) {
  if (options.open_now.value_or(false) && options.use_no_files.value_or(false)) {
    throw Exception::create("InvalidParameter", "A logger cannot both open its file now and use no files.", {},
                            {{"value", "open_now, use_no_files"}});
  }
  int saved = errno;
  std::string sig = signature(options);
  std::shared_ptr<Logger> logger;
  auto it = stash().find(sig);
  if (it != stash().end() && !options.no_load_from_cache.value_or(false)) {
    logger = it->second;
    ++logger->cloned_;
  } else {
    logger = std::shared_ptr<Logger>(new Logger(options));
    stash()[sig] = logger;
  }
  if (!logger->handed_out_) {
    logger->handed_out_ = true;
    if (options.open_now.value_or(false) && !options.use_no_files.value_or(false)) logger->open_log_file();
  }
  if (ENABLE_BACKTRACE) logger->backtrace_ = *ENABLE_BACKTRACE;
  else if (!logger->backtrace_) logger->backtrace_ = trace_marker_present(TRACE_TOUCH_FILE);
  errno = saved;
  return logger;
}

void Logger::clear_singleton_stash() { stash().clear(); }

bool Logger::get_backtrace() const {
  if (ENABLE_BACKTRACE) return *ENABLE_BACKTRACE;
  return backtrace_.value_or(false);
}

std::string Logger::backtrace(std::string_view message) const { return Carp::safe_longmess(message, 4); }

void Logger::open_log_file() {
  if (alternate_logfile_.empty()) alternate_logfile_ = STD_LOG_FILE;
  int saved = errno;
  // A path that cannot be used sends the lines to standard error.
  int fd = open_log_for_append(alternate_logfile_);
  if (fd >= 0) {
    if (owns_fd_ && log_fd_ >= 0) ::close(log_fd_);
    log_fd_ = fd;
    owns_fd_ = true;
    usingstderr_ = false;
  } else {
    log_fd_ = 2;
    owns_fd_ = false;
    usingstderr_ = true;
  }
  errno = saved;
}

bool Logger::set_fh(int fd) {
  if (owns_fd_ && log_fd_ >= 0 && log_fd_ != fd) ::close(log_fd_);
  log_fd_ = fd;
  owns_fd_ = false;
  usingstderr_ = fd == 2;
  return true;
}

void Logger::write_panic_log(const std::string& stamp, const Record& r, const std::string& progname) {
  int fd = open_log_for_append(PANIC_LOG_FILE);
  if (fd < 0) return;  // skipped silently
  Carp::_write_all(fd, fmt::format("{} | {} | {} | {}\n", stamp, r.level, progname, r.message));
  ::close(fd);
}

bool Logger::logger(Record r) {
  int saved = errno;
  if (r.message.empty() || r.message == "0") r.message = std::string(kDefaultMessage);
  if (!r.backtrace) r.backtrace = get_backtrace();
  if (DISABLE_OUTPUT) r.output = 0;
  std::string progname = r.service.empty() ? find_progname() : r.service;
  bool status = true;

  std::string text = *r.backtrace ? backtrace(r.message) : r.message + "\n";
  std::string stamp = Time::Local::localtime2timestamp();
  std::string line;
  if (r.level == kRaw) {
    line = r.message;
  } else if (options_.log_pid.value_or(false)) {
    line = fmt::format("[{}] {} [{}] [{}] {}", stamp, r.level, progname, ::getpid(), text);
  } else {
    line = fmt::format("[{}] {} [{}] {}", stamp, r.level, progname, text);
  }

  if (!r.use_no_files && !options_.use_no_files.value_or(false)) {
    if (ALWAYS_OUTPUT_TO_STDERR) set_fh(2);
    if (log_fd_ < 0 || ::fcntl(log_fd_, F_GETFD) == -1) open_log_file();
    if (!Carp::_write_all(log_fd_, line)) status = false;
    if (r.level == kPanic || r.level == kInvalid || r.level == kDeprecated) write_panic_log(stamp, r, progname);
  }

  if (r.output != 0) {
    // What reaches the terminal shows the control characters of the message
    // (which may carry a daemon's or a tool's output) as escapes.
    std::string echo = StringFunc::escape_control_characters(
        r.use_fullmsg ? line : fmt::format("{} [{}] {}\n", r.level, progname, r.message),
        StringFunc::LineBreaks::Keep);
    if (!r.use_fullmsg && options_.timestamp_prefix.value_or(false)) echo = "[" + stamp + "] " + echo;
    bool ok = true;
    if (r.output == 3) {
      ok = Carp::_write_all(echo_out_fd, echo) && ok;
      ok = Carp::_write_all(echo_err_fd, echo) && ok;
    } else if (r.output == 1) {
      if (options_.use_stdout.value_or(false) || ::isatty(echo_out_fd) == 1) ok = Carp::_write_all(echo_out_fd, echo);
    } else if (r.output == 2) {
      ok = Carp::_write_all(echo_err_fd, echo);
    }
    if (!ok) status = false;
  }
  errno = saved;

  if (r.level == kDie || r.level == kPanic || r.die) {
    throw Exception::create_base_raw(fmt::format("{} [{}]: {}", r.level, ::getpid(), r.message));
  }
  return status;
}

bool Logger::info(std::string_view m) {
  return logger(make_record(kInfo, message_or_default(m), options_.open_now.value_or(false) ? 0 : 1, false));
}

bool Logger::warn(std::string_view m) {
  return logger(make_record(kWarn, message_or_default(m), stdin_is_terminal() ? 2 : 0, get_backtrace()));
}

bool Logger::error(std::string_view m) {
  return logger(make_record(kError, message_or_default(m), stdin_is_terminal() ? 2 : 0, get_backtrace()));
}

void Logger::die(std::string_view m) {
  logger(make_record(kDie, message_or_default(m), stdin_is_terminal() ? 2 : 0, get_backtrace()));
  throw Exception::create_base_raw(std::string(m));  // not reached: the writer throws
}

void Logger::panic(std::string_view m) {
  logger(make_record(kPanic, message_or_default(m), 2, get_backtrace()));
  throw Exception::create_base_raw(std::string(m));  // not reached
}

bool Logger::invalid(std::string_view m) {
  return logger(with_service(make_record(kInvalid, message_or_default(m), 0, get_backtrace()), find_progname()));
}

void Logger::deprecated(std::string_view m) {
  logger(with_service(make_record(kDeprecated, message_or_default(m), 0, get_backtrace()), find_progname()));
}

bool Logger::raw(std::string_view m) {
  return logger(make_record(kRaw, message_or_default(m), 0, false));
}

std::optional<Logger::Record> Logger::debug(std::string_view m, DebugOptions o, std::source_location where) {
  if (!o.force && !Debug::level) return std::nullopt;
  std::string message;
  if (m.empty()) {
    message = fmt::format("Debug call without a message at {} line {}.", where.file_name(), where.line());
  } else {
    // A bare number is named as such so that it reads as a value.
    bool number = true, dot = false, digit = false;
    for (char c : m) {
      if (c >= '0' && c <= '9') digit = true;
      else if (c == '.' && !dot) dot = true;
      else number = false;
    }
    message = number && digit ? fmt::format("Debug value: {}", m) : std::string(m);
  }
  Record r = make_record(kDebug, message, o.output, o.backtrace);
  logger(r);
  return r;
}

bool Logger::zqlog(std::string_view message, std::string_view level, std::string_view progname, bool nostdout) {
  auto l = create();
  bool trace = ENABLE_BACKTRACE ? *ENABLE_BACKTRACE : trace_marker_present(TRACE_TOUCH_FILE);
  return l->logger(with_service(make_record(level, message_or_default(message), nostdout ? 0 : 1, trace),
                                std::string(progname)));
}

std::string Logger::_progname_from(std::string_view name) {
  std::string s(name);
  size_t slash = s.rfind('/');
  if (slash != std::string::npos) s = s.substr(slash + 1);
  size_t dot = s.find('.');
  while (dot != std::string::npos && dot + 1 >= s.size()) dot = std::string::npos;
  if (dot != std::string::npos) s = s.substr(0, dot);
  size_t space = s.find(' ');
  if (space != std::string::npos) s = s.substr(0, space);
  return s;
}

std::string Logger::find_progname() {
  static pid_t cached_pid = 0;
  static std::string cached;
  if (cached_pid == ::getpid() && !cached.empty()) return cached;
  std::string name = _progname_from(program_invocation_name ? program_invocation_name : "");
  if (name.empty()) name = "svcbounce";
  cached = name;
  cached_pid = ::getpid();
  return cached;
}

bool Logger::redirect_stderr_to_error_log() {
  int saved = errno;
  int fd = open_log_for_append(STD_LOG_FILE);
  bool ok = fd >= 0 && ::dup2(fd, 2) == 2;
  if (fd > 2) ::close(fd);
  errno = saved;
  return ok;
}

}  // namespace Zembra
