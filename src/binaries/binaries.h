// Zembra::Binaries: where a given tool lives.  `path` turns a tool name
// into an absolute path from, in this order, the panel's add-on tools (its
// PHP build's tools included), a fixed table of system tools, and the
// distribution's own table (the OS property binary_locations).  It never
// tests whether the file exists; a name no table holds is an internal error.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Zembra::Binaries {

using Locations = std::map<std::string, std::string>;

// System directories: 1 holds 91 of the system tools, 2 holds 31.
inline constexpr std::string_view SYSTEM_DIR_1 = "/usr/bin";
inline constexpr std::string_view SYSTEM_DIR_2 = "/usr/sbin";
// The panel's add-on directories; the other add-on tools are linked into
// THIRDPARTY_BIN_DIR.
inline constexpr std::string_view THIRDPARTY_BIN_DIR = "/usr/local/zembra/3rdparty/bin";
inline constexpr std::string_view THIRDPARTY_DIR_1 = "/usr/local/zembra/3rdparty/sbin";
inline constexpr std::string_view THIRDPARTY_DIR_2 = "/usr/local/zembra/3rdparty/sitekit/bin";
inline constexpr std::string_view THIRDPARTY_DIR_3 = "/usr/local/zembra/3rdparty/node/bin";
// The panel's PHP build: <base>/php/<version>/, its tools in "bin".
inline constexpr std::string_view PHP_BASE_DIR = "/usr/local/zembra/3rdparty";
inline constexpr std::string_view PHP_DIR_LEAD = "/php/";
inline constexpr std::string_view PHP_DIR_TAIL = "/";
inline constexpr std::string_view PHP_TOOL_SUFFIX = "bin";
inline constexpr std::string_view PHP84_BINARY = "/usr/local/zembra/3rdparty/php/84/bin/php";
inline constexpr std::string_view PHP_NEWER_WORD = "php84";
inline constexpr std::string_view PHP_OLDER_WORD = "php83";
inline constexpr char PHP_VERSION_SEPARATOR = '.';

// Pairs (name, directory) appended to the add-on table; a later pair wins.
inline std::vector<std::pair<std::string, std::string>> _OVERRIDES;
// The eight PHP tool names (all map to the PHP tool directory).
extern const std::map<std::string, int> dynamic_vars;
// LOG prints only while this is true.
inline bool VERBOSE = true;
// Set once the server-type cleanup has run in this process.
inline bool cached_cleanup = false;

// The absolute path of a tool; "" for an empty name or "0".  Throws, with
// the stack trace, for a name that no table holds.
std::string path(std::string_view name);

Locations system_bin_locations();
Locations thirdparty_binary_locations();
// The directory the OS gives for the name, or "".  Throws for an empty name.
std::string dynamic_bin_location(std::string_view name);
std::string _get_thirdparty_binary_location(std::string_view name);
Locations _get_thirdparty_binary_locations_static();
Locations _get_thirdparty_binary_locations_dynamic();
// 1 on its first call in a process, then "" (nothing) at once.
std::optional<int> _remove_server_type_specific_binaries();

// An add-on tool's install prefix: its directory without one trailing /bin.
std::string get_prefix(std::string_view name);
// 84 or 83 (flat), else "8.4" or "8.3".
std::string get_php_version(bool flat = false);
int _get_php_ver_only_for_testing(std::string_view word);
std::string get_php_3rdparty_dir();
// Forgets the PHP tool directory chosen in this process (for tests).
void _clear_php_tool_dir();

// Install-time links; 1 when every link needed exists or was made.
int symlink_into_3rdparty_bin();
int symlink_thirdparty_into_system_bin();

std::vector<std::string> optional_binaries();
std::vector<std::string> binaries_to_symlink_into_system_bin();
Locations thirdparty_binary_names();

void LOG(std::optional<std::string_view> message);

}  // namespace Zembra::Binaries
