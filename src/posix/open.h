// Zembra::FileUtils::Open: open(2) that gives a file it creates exactly the
// permission bits asked for, whatever the process's file-creation mask.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace Zembra::FileUtils::Open {

// Mode texts of flag names begin with this letter ("O_WRONLY|O_CREAT").
inline constexpr char kFlagTextLetter = 'O';

// Opens `path` with `flags`.  With `permissions` (reduced to 0777), the mask
// is set so that it removes none of them for the length of the open and put
// back right after, also when the open fails; without, the open uses 0666
// and the process's mask.  Returns the descriptor, or -1 with errno as the
// open left it.  An empty path or one holding a NUL byte, or permissions
// above 07777, raise InvalidParameter naming the value.
int sysopen_with_real_perms(const std::string& path, int flags,
                            std::optional<mode_t> permissions = std::nullopt);
// The same with the flags given as a text of flag names joined by "|"; a
// text that does not begin with kFlagTextLetter or names an unknown flag
// raises InvalidParameter naming it.
int sysopen_with_real_perms(const std::string& path, std::string_view flag_text,
                            std::optional<mode_t> permissions = std::nullopt);

}  // namespace Zembra::FileUtils::Open
