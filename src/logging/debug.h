// Zembra::Debug: log functions over one logger shared by the whole process,
// and the process-wide debug level.
//
//   Zembra::Debug::log_warn("The cache file is damaged; rebuilding it.");
//
// Every log_ function leaves errno as it found it, so a caller may log and
// then report errno.  log_die and log_panic write the line and throw.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "logging/logger.h"

namespace Zembra::Debug {

// Any non-zero value switches the logger's debug level on.
inline int level = 0;
// The hooks debug value is this file's size in bytes (0 when missing).
inline std::string HOOKS_DEBUG_FILE = "/var/zembra/hooks_debug";

// With an argument it becomes the shared logger; returns the shared logger,
// making one with no options when there is none.
std::shared_ptr<Logger> logger(std::shared_ptr<Logger> replacement = nullptr);
int debug_level(std::optional<int> new_level = std::nullopt);

bool log_error(std::string_view message);
bool log_warn(std::string_view message);
bool log_info(std::string_view message);
std::optional<Logger::Record> log_debug(std::string_view message);
bool log_invalid(std::string_view message);
void log_deprecated(std::string_view message);
[[noreturn]] void log_panic(std::string_view message);
[[noreturn]] void log_die(std::string_view message);
// A warning without a stack trace, whatever the tracing settings.
bool log_warn_no_backtrace(std::string_view message);
// log_info of a readable dump, keys in order.
bool log_dump(const std::map<std::string, std::string>& data);
std::string dump(const std::map<std::string, std::string>& data);

// Taken once per process.
long debug_hooks_value();

}  // namespace Zembra::Debug
