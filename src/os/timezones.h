// Zembra::Timezones: which zones exist, whether a name is one, which zone
// the server is in, what TZ daemons get, and setting the server's zone.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace Zembra::Timezones {

inline std::string timezones_cachefile = "/var/zembra/timezones.cache";
inline std::string zonetabfile = "/usr/share/zoneinfo/zone.tab";
inline std::string timezonedir = "/usr/share/zoneinfo";
inline std::string clock_file = "/etc/sysconfig/clock";
inline std::string timedatectl = "/usr/bin/timedatectl";
inline constexpr const char* kDefaultZone = "UTC";
// The SHA-512 implementation, loaded when a zone file is first hashed.
inline constexpr const char* kCryptoLibrary = "libcrypto.so.3";
inline constexpr long kCacheLifetime = 3628800;
// Words of the OS property setup_tz_method.
inline constexpr const char* kMethodTool = "timedatectl";
inline constexpr const char* kMethodSysconfig = "sysconfig";

const std::vector<std::string>& gettimezones();
// Appends the zone table's zones; false when the table cannot be opened.
bool get_timezones_from_zonetab(std::vector<std::string>& zones);
bool is_valid(const std::string& zone);
// Sets the server's zone when the name is valid, by the method that the OS
// property setup_tz_method names; an unknown method is fatal.
void set(const std::string& zone);
std::optional<std::string> get_current_timezone(bool noposix = false);
std::optional<std::string> calculate_TZ_env();
void set_zonetabfile(const std::string& path);
void clear_caches();
int _running_as_root();
std::optional<std::string> _get_active_timezone();
// Hexadecimal SHA-512 digest of the file's content, or nothing.
std::optional<std::string> _hash_file(const std::string& path);
// Replaces `link` by a symbolic link to `target` in one step.
bool _replace_symlink(const std::string& target, const std::string& link);
void _setup_clock_using_sysconfig(const std::string& zone);

// The OS property setup_tz_method; the OS layer sets it.  Unset, the
// system time-zone tool is used.
extern std::string (*setup_tz_method_hook)();

}  // namespace Zembra::Timezones
