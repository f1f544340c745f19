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

// openat(2) relative to the directory `dir` with the same exact permission
// bits; -1 with errno when the open fails.
int sysopenat_with_real_perms(int dir, const std::string& name, int flags, mode_t permissions);

// Whether a node with these ids belongs to root or to the running account.
bool owned_by_root_or_self(uid_t owner);

// Opens the directory `path` for openat, renameat and unlinkat relative to
// it, without following a link at its last component.  Only a directory of
// root's (or the running account's) that its group and others cannot
// write is taken: nobody else can then have put a link, a FIFO or a hard
// link to another file in it.  Otherwise -1 with errno (EPERM for a
// directory that others control, ENOTDIR or ELOOP for a link or other
// node, what open(2) gave else).
int open_owned_directory(const std::string& path);

// Opens the file `path` (creating it with exactly `permissions` when
// `flags` hold O_CREAT) as a file that only root or the running account
// writes to: no link followed at the last component, no blocking in the
// open (a FIFO or a device planted there cannot stop the run), not a
// controlling terminal.  Only a regular file is taken (else EINVAL), and
// with `require_owner` only one owned by root or the running account (else
// EPERM); the descriptor then blocks as usual.  -1 with errno on refusal.
int open_regular_file(const std::string& path, int flags, mode_t permissions, bool require_owner = true);

}  // namespace Zembra::FileUtils::Open
