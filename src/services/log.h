// Zembra::Services::Log: what a service said while starting (the systemd
// status output for services that systemd manages, else the startup log file
// that the restart library writes for each launch) and the recent lines of
// the system logs that mention it.  Logs are never read whole: at most a
// block from the end of each file.
//
// The fetch functions answer a pair: (true, text) or (false, message); they
// raise nothing for ordinary failures.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Zembra::Services::Log {

inline constexpr int MAX_LOG_MESSAGES = 5;
inline constexpr long LOG_READ_BYTES = 8192;
inline std::string LOG_DIR = "/var/log";
inline std::string STARTUP_LOG_DIR = "/usr/local/zembra/logs/startup";
inline std::string SYSTEMCTL = "/usr/bin/systemctl";
// The web server's and the database's own error logs.
inline std::string HTTPD_ERROR_LOG = "/usr/local/zembra/logs/httpd/error.log";
inline std::string MYSQL_ERROR_LOG = "/var/log/mysql/error.log";
inline std::string PHP_FPM_ERROR_LOG = "/usr/local/zembra/logs/php-fpm/error.log";

using Answer = std::pair<bool, std::string>;

// Whether systemd manages a service.  The restart library sets it; without
// it no service counts as managed by systemd.
extern std::function<bool(const std::string& service)> has_service_via_systemd_hook;

Answer fetch_service_startup_log(const std::string& service, bool via_systemd_hint = false);
Answer fetch_service_log_messages(const std::string& services, const std::string& command = "");
Answer fetch_log_tail(const std::string& path, int lines);
// The name of a service's startup log: the service in lower case, or the
// shared log name of a legacy service name.
std::string get_service_name_from_legacy_name(const std::string& service);
// The startup-log directory, opened without following a link (open with
// openat relative to it), or -1 with errno set; a directory that is not
// root's (or the running account's) or that its group or others may write
// is refused (EPERM): nobody else can then have put a link or a hard link
// to another file in it.
int open_startup_log_dir();
// The two fixed system logs and the mail log's file name; throws
// std::runtime_error when the mail log path has no file name.
std::vector<std::string> logs_to_check();

struct ReadError {
  std::string op;  // "open", "seek" or "read"
  std::string file;
  std::string path;
  std::string error;
};
struct ReadOptions {
  std::string path;
  std::string file;  // defaults to the path
  long read_bytes = LOG_READ_BYTES;
  int max_messages = MAX_LOG_MESSAGES;
  std::string log_regex;  // empty: every line
};
// Appends the matching lines of the log's tail to `output`; answers whether
// the log was read, and the errors met.
std::pair<int, std::vector<ReadError>> _read_log(std::string& output, const ReadOptions& options);
// Removes warning lines from a long web server startup log.
void _decruft_log_for_service(const std::string& service, std::string& log);

}  // namespace Zembra::Services::Log
