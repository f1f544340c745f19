#include "logging/debug.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "errors/errno_guard.h"

namespace Zembra::Debug {

namespace {
std::shared_ptr<Logger> g_logger;

std::string quoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}
}  // namespace

std::shared_ptr<Logger> logger(std::shared_ptr<Logger> replacement) {
  ErrnoGuard keep;
  if (replacement) g_logger = std::move(replacement);
  if (!g_logger) g_logger = Logger::create();
  return g_logger;
}

int debug_level(std::optional<int> new_level) {
  if (new_level) level = *new_level;
  return level;
}

bool log_error(std::string_view m) {
  ErrnoGuard keep;
  return logger()->error(m);
}
bool log_warn(std::string_view m) {
  ErrnoGuard keep;
  return logger()->warn(m);
}
bool log_info(std::string_view m) {
  ErrnoGuard keep;
  return logger()->info(m);
}
std::optional<Logger::Record> log_debug(std::string_view m) {
  ErrnoGuard keep;
  return logger()->debug(m);
}
bool log_invalid(std::string_view m) {
  ErrnoGuard keep;
  return logger()->invalid(m);
}
void log_deprecated(std::string_view m) {
  ErrnoGuard keep;
  logger()->deprecated(m);
}
void log_panic(std::string_view m) {
  ErrnoGuard keep;
  logger()->panic(m);
}
void log_die(std::string_view m) {
  ErrnoGuard keep;
  logger()->die(m);
}

bool log_warn_no_backtrace(std::string_view m) {
  ErrnoGuard keep;
  std::optional<bool> saved = Logger::ENABLE_BACKTRACE;
  Logger::ENABLE_BACKTRACE = false;
  struct Restore {
    std::optional<bool> v;
    ~Restore() { Logger::ENABLE_BACKTRACE = v; }
  } restore{saved};
  return logger()->warn(m);
}

std::string dump(const std::map<std::string, std::string>& data) {
  std::string out = "{\n";
  for (const auto& [k, v] : data) out += fmt::format("  {} => {},\n", quoted(k), quoted(v));
  return out + "}";
}

bool log_dump(const std::map<std::string, std::string>& data) { return log_info(dump(data)); }

long debug_hooks_value() {
  static const long value = [] {
    ErrnoGuard keep;
    struct stat st {};
    if (::stat(HOOKS_DEBUG_FILE.c_str(), &st) != 0) return 0L;
    return static_cast<long>(st.st_size);
  }();
  return value;
}

}  // namespace Zembra::Debug
