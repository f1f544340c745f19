// Zembra::FindBin: an executable by name along a list of directories,
// remembered per name for the rest of the process.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Zembra::FindBin {

// System directories of executables, searched in this order when the caller
// gives none (a variable so that tests can point it elsewhere).
inline std::vector<std::string> DEFAULT_PATH = {"/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/sbin",
                                                "/usr/local/bin"};

enum class Cache { Use, Skip };

// "<dir>/<name>" for the first directory holding an executable regular file
// of that name, or nothing.  With Cache::Use an earlier find is answered at
// once (without checking it again) and a new find is remembered.
std::optional<std::string> findbin(std::string_view name, const std::vector<std::string>& dirs = {},
                                   Cache cache = Cache::Use);
// The directories to search: `dirs`, or DEFAULT_PATH when it is empty.
std::vector<std::string> get_path(const std::vector<std::string>& dirs = {});
// Forgets every find.
void _clear_cache();

}  // namespace Zembra::FindBin
