// Zembra::FileUtils::Link: small operations on links and names that report
// failure by their answer and a logged warning instead of an exception.
#pragma once

#include <optional>
#include <string>

namespace Zembra::FileUtils::Link {

// 1 when the path is absent or was removed (a symbolic link itself is
// removed, not its target); false after a failed removal, which is logged.
bool safeunlink(const std::string& path);

// A hard link `new_path` to `source`; when that cannot be made, a copy with
// the source's content, owner, mode and times.  1 on success, 0 otherwise
// (also at once for an empty path, a missing source or one the effective
// user has no right to at all).  The copy takes its name only when it is
// complete and has its final owner and mode.
int safelink(const std::string& source, const std::string& new_path);

// True when `link_path` is (now) a symbolic link to `target`; false when it
// is another kind of node or the link cannot be made.
bool forced_symlink(const std::string& target, const std::string& link_path);

// The first leading part of the path that is a symbolic link, or nothing.
std::optional<std::string> find_symlink_in_path(const std::string& path);

// The copy fallback of safelink: 1 copied, 0 failed.
int _replicate_file(const std::string& source, const std::string& copy);

}  // namespace Zembra::FileUtils::Link
