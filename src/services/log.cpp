#include "services/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <stdexcept>

#include "base/string_func.h"
#include "errors/exception.h"
#include "fileutils/fd.h"
#include "fileutils/read_fast.h"
#include "os/os.h"
#include "posix/open.h"
#include "data/pattern.h"
#include "saferun/simple.h"
#include "services/validate_service.h"

namespace Zembra::Services::Log {

std::function<bool(const std::string&)> has_service_via_systemd_hook;

namespace {

constexpr const char* kDefaultLogs[] = {"messages", "syslog"};
constexpr const char* kFtpLogName = "ftpd";
constexpr const char* kMailTransferService = "exim";
constexpr const char* kLegacyPhpFpmName = "zqphpfpm";
constexpr const char* kPhpFpmService = "zembra_php_fpm";
constexpr const char* kMailAccessService = "dovecot";
constexpr const char* kWebServerService = "httpd";
constexpr const char* kDatabaseAlias = "mysqld";
constexpr const char* kNoStartupLog = "The service has no startup log.";
constexpr const char* kNoDataRead = "no data was read";

using StringFunc::lower;
bool contains_ci(const std::string& hay, const std::string& needle) {
  return lower(hay).find(needle) != std::string::npos;
}

using StringFunc::split_lines;

std::vector<std::string> split_names(const std::string& services) {
  std::vector<std::string> names;
  std::string cur;
  for (char c : services) {
    if (c == '|' || c == '&') {
      if (!cur.empty()) names.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) names.push_back(cur);
  return names;
}

struct LogSpec {
  int max_messages;
  long read_bytes;
};

}  // namespace

std::string get_service_name_from_legacy_name(const std::string& typed) {
  // One startup log per service whatever letter case the caller typed.
  const std::string service = lower(typed);
  if (contains_ci(service, "ftp")) return kFtpLogName;
  if (contains_ci(service, "exim")) return kMailTransferService;
  if (service == kLegacyPhpFpmName) return kPhpFpmService;
  if (service == "imap" || service == "pop") return kMailAccessService;
  return service;
}

int open_startup_log_dir() { return FileUtils::Open::open_owned_directory(STARTUP_LOG_DIR); }

std::vector<std::string> logs_to_check() {
  static const std::vector<std::string> logs = [] {
    const std::string maillog = OS::maillog_path();
    auto slash = maillog.rfind('/');
    std::string base = slash == std::string::npos ? maillog : maillog.substr(slash + 1);
    if (base.empty()) throw std::runtime_error("The mail log path “" + maillog + "” names no file.");
    return std::vector<std::string>{kDefaultLogs[0], kDefaultLogs[1], base};
  }();
  return logs;
}

void _decruft_log_for_service(const std::string& service, std::string& log) {
  if (service != kWebServerService || log.size() <= static_cast<size_t>(LOG_READ_BYTES)) return;
  static const Pattern patterns[] = {
      Pattern::compile(R"(\A[ \t]*Warning:[^\n]+)"),
      Pattern::compile(R"(\A\S+[ \t]*Warning:[^\n]+)"),
      Pattern::compile(R"(\A\[[^\]]+\] \[warn\] [^\n]+)"),
  };
  std::string out;
  size_t start = 0;
  bool first = true;
  while (start <= log.size()) {
    size_t nl = log.find('\n', start);
    std::string line = log.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    bool drop = std::any_of(std::begin(patterns), std::end(patterns),
                            [&line](const Pattern& p) { return p.search(line); });
    if (!drop) {
      if (!first) out += '\n';
      out += line;
      first = false;
    } else if (first) {
      // The line separator put in front of the text went with the removed line.
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  log = out;
}

Answer fetch_service_startup_log(const std::string& service, bool hint) {
  if (!Validate::Service::is_valid(service))
    return {false, "“" + service + "” is not a valid service name."};
  std::string text;
  if (hint || (has_service_via_systemd_hook && has_service_via_systemd_hook(service))) {
    auto out = SafeRun::Simple::saferunallerrors({SYSTEMCTL, "status", "--no-pager", "--", service});
    if (!out) return {false, "The system failed to run “" + SYSTEMCTL + "”: " + errno_text(errno)};
    size_t pos = 0;
    bool found_blank = false;
    while (pos < out->size()) {
      size_t nl = out->find('\n', pos);
      std::string line = out->substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      pos = nl == std::string::npos ? out->size() : nl + 1;
      if (line.find_first_not_of(" \t\r") == std::string::npos) {
        found_blank = true;
        break;
      }
    }
    text = found_blank ? out->substr(pos) : std::string();
  } else {
    const std::string name = get_service_name_from_legacy_name(service);
    const std::string path = STARTUP_LOG_DIR + "/" + name;
    // The startup log is only ever a regular file that the restart library
    // wrote, in the directory that it writes to: a link or any other kind
    // of node there, or a directory that is not safe, is not read.
    FileUtils::Fd dir(open_startup_log_dir());
    if (!dir) {
      if (errno == ENOENT) return {false, kNoStartupLog};
      return {false, "The startup-log directory “" + STARTUP_LOG_DIR + "” cannot be used: " + errno_text(errno)};
    }
    FileUtils::Fd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
      if (errno == ENOENT) return {false, kNoStartupLog};
      return {false, "The system failed to open “" + path + "”: " + errno_text(errno)};
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
      return {false, "“" + path + "” is not a regular file."};
    if (st.st_size == 0) return {false, kNoStartupLog};
    try {
      LoadFile::ReadFast::read_all_fast(fd.get(), text);
    } catch (const Exception& e) {
      return {false, "The system failed to read “" + path + "”: " + errno_text(e.error_number())};
    }
  }
  _decruft_log_for_service(service, text);
  return {true, text};
}

std::pair<int, std::vector<ReadError>> _read_log(std::string& output, const ReadOptions& o) {
  std::vector<ReadError> errors;
  const std::string file = o.file.empty() ? o.path : o.file;
  const long read_bytes = o.read_bytes > 0 ? o.read_bytes : LOG_READ_BYTES;
  const int max_messages = o.max_messages > 0 ? o.max_messages : MAX_LOG_MESSAGES;
  int fd = ::open(o.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    errors.push_back({"open", file, o.path, errno_text(errno)});
    return {0, errors};
  }
  struct stat st;
  off_t seek = (::fstat(fd, &st) == 0 ? st.st_size : 0) - read_bytes;
  if (seek > 0 && ::lseek(fd, seek, SEEK_SET) < 0) {
    errors.push_back({"seek", file, o.path, errno_text(errno)});
    ::close(fd);
    return {0, errors};
  }
  std::string data(static_cast<size_t>(read_bytes), '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0 && got == 0) {
        errors.push_back({"read", file, o.path, errno_text(errno)});
        ::close(fd);
        return {0, errors};
      }
      break;
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got == 0) {
    errors.push_back({"read", file, o.path, kNoDataRead});
    return {0, errors};
  }
  data.resize(got);
  auto lines = split_lines(data);
  if (seek > 0 && got == static_cast<size_t>(read_bytes) && !lines.empty()) lines.erase(lines.begin());
  if (lines.size() > static_cast<size_t>(max_messages))
    lines.erase(lines.begin(), lines.end() - max_messages);
  std::optional<Pattern> re;
  if (!o.log_regex.empty()) re = Pattern::compile(o.log_regex);
  std::string taken;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (re && !re->search(*it)) continue;
    if (!taken.empty()) taken += '\n';
    taken += *it;
  }
  if (!taken.empty()) {
    if (!output.empty()) output += '\n';
    output += taken;
  }
  return {1, errors};
}

Answer fetch_service_log_messages(const std::string& services, const std::string& command) {
  std::vector<std::string> names = split_names(services);
  std::map<std::string, LogSpec> logs;
  for (const auto& l : logs_to_check()) logs[l] = {MAX_LOG_MESSAGES, LOG_READ_BYTES};
  if (services.find("ftp") != std::string::npos) {
    names = {"pure-ftpd", "proftpd", "ftpd"};
  } else if (services.find("syslogd") != std::string::npos && !command.empty()) {
    names = {command};
  } else if (contains_ci(services, "exim")) {
    logs["exim_mainlog"] = {64, LOG_READ_BYTES};
  } else if (contains_ci(services, "zembra_php_fpm")) {
    logs[PHP_FPM_ERROR_LOG] = {64, LOG_READ_BYTES};
  } else if (contains_ci(services, "httpd")) {
    logs[HTTPD_ERROR_LOG] = {4096, 32768};
    names = {kWebServerService, "apache"};
  } else if (contains_ci(services, "mysql")) {
    logs[MYSQL_ERROR_LOG] = {128, LOG_READ_BYTES};
    names = {kDatabaseAlias};
  }
  for (const auto& n : names)
    if (!Validate::Service::is_valid(n)) return {false, "“" + n + "” is not a valid service name."};
  if (names.empty()) return {true, ""};

  std::string alternatives;
  for (const auto& n : names) alternatives += (alternatives.empty() ? "" : "|") + Pattern::quote(n);
  const std::string regex = "(?i)(?:\\b(?:" + alternatives + ")\\[[0-9]+\\]|\\b(?:" + alternatives +
                            "):|/(?:" + alternatives + ")\\b)";
  std::string output;
  int read = 0;
  std::vector<ReadError> errors;
  for (const auto& [key, spec] : logs) {
    int saved = errno;
    ReadOptions o;
    o.path = key.front() == '/' ? key : LOG_DIR + "/" + key;
    o.file = key;
    o.read_bytes = spec.read_bytes;
    o.max_messages = spec.max_messages;
    o.log_regex = regex;
    auto [n, errs] = _read_log(output, o);
    read += n;
    errors.insert(errors.end(), errs.begin(), errs.end());
    errno = saved;
  }
  if (read == 0) {
    std::string msg = "No log of “" + services + "” could be read.";
    for (const auto& e : errors) msg += " The " + e.op + " step of “" + e.path + "” failed: " + e.error + ".";
    return {false, msg};
  }
  return {true, output};
}

Answer fetch_log_tail(const std::string& path, int lines) {
  std::string output;
  ReadOptions o;
  o.path = path;
  o.max_messages = lines;
  auto [n, errors] = _read_log(output, o);
  if (!n) {
    std::string msg = "The log “" + path + "” could not be read.";
    for (const auto& e : errors) msg += " The " + e.op + " step failed: " + e.error + ".";
    return {false, msg};
  }
  return {true, output};
}

}  // namespace Zembra::Services::Log
