// Zembra::GlobalCache: the panel's shared cache files, read only.  Each
// cache name has one JSON file under PRODUCT_CONF_DIR holding three maps:
//   "command"  command and arguments (joined by kCommandSeparator) -> output
//   "file"     file path -> content
//   "data"     value name -> value
// An answer comes from the file when the file is newer than what it
// describes, else from the live source.  Each file is read at most once per
// process (until clearcache).
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.h"

namespace Zembra::GlobalCache {

inline std::string PRODUCT_CONF_DIR = "/var/zembra/global_cache";
inline constexpr std::string_view kCacheFileSuffix = ".cache";
inline constexpr char kCommandSeparator = '\x1f';

// The named value when the cache file is strictly newer than min_time.
std::optional<Data::Value> data(std::string_view cache_name, std::string_view value_name, time_t min_time = 0);
// The cache file's modification time, or nullopt (no readable JSON object).
std::optional<time_t> get_cache_mtime(std::string_view cache_name);
// The command's output: cached while the cache is newer than the program
// (modification and change time), else the command is run.
std::string cachedcommand(std::string_view cache_name, const std::vector<std::string>& command);
// The same, cached while the cache is younger than max_age seconds.
std::string cachedmcommand(std::string_view cache_name, time_t max_age, const std::vector<std::string>& command);
// The file's content: cached while the cache is newer than file_time (by
// default the file's modification time), else read; nullopt when unreadable.
std::optional<std::string> loadfile(std::string_view cache_name, const std::string& path,
                                    std::optional<time_t> file_time = std::nullopt);
void load_cache(std::string_view cache_name);
void clearcache();
const std::string& default_product_dir(std::optional<std::string> dir = std::nullopt);

// The cache file of a name; "" for a name that is no plain file name.
std::string _cache_file(std::string_view cache_name);

}  // namespace Zembra::GlobalCache
