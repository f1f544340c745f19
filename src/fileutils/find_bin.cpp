#include "fileutils/find_bin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include <fmt/format.h>

#include "errors/errno_guard.h"
#include "errors/exception.h"
#include "logging/debug.h"

namespace Zembra::FindBin {

namespace {

std::map<std::string, std::string, std::less<>>& cache_map() {
  static std::map<std::string, std::string, std::less<>> found;
  return found;
}

}  // namespace

std::vector<std::string> get_path(const std::vector<std::string>& dirs) { return dirs.empty() ? DEFAULT_PATH : dirs; }

void _clear_cache() { cache_map().clear(); }

std::optional<std::string> findbin(std::string_view name, const std::vector<std::string>& dirs, Cache cache) {
  if (name.empty()) return std::nullopt;
  ErrnoGuard keep;
  if (cache == Cache::Use) {
    auto it = cache_map().find(name);
    if (it != cache_map().end() && !it->second.empty()) return it->second;
  }
  for (const std::string& dir : get_path(dirs)) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::string candidate = dir + "/" + std::string(name);
    if (::stat(candidate.c_str(), &st) == 0) {
      if (S_ISREG(st.st_mode) && ::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) {
        if (cache == Cache::Use) cache_map()[std::string(name)] = candidate;
        return candidate;
      }
      Debug::log_warn(fmt::format("“{}” is not an executable file.", candidate));
    } else if (errno != ENOENT) {
      Debug::log_warn(fmt::format("Failed to check “{}”: {}", candidate, errno_text(errno)));
    }
  }
  return std::nullopt;
}

}  // namespace Zembra::FindBin
