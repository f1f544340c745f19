// Zembra::FileUtils::Write: whole-file writes that no reader ever sees half
// done.  The content goes into a temporary file created exclusively beside
// the target with exact permissions, is synchronised to disk, and then takes
// the target's name: by rename (`overwrite`, which replaces) or by hard link
// (`write`, which only creates and fails when the target exists).  A crash at
// any moment leaves the old file or the new one, and never a temporary file
// that has taken the target's name half written.  The temporary file of a
// writer that was killed stays behind; the next write of the same target
// removes such files once they are STALE_TMPFILE_SECONDS old.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "fileutils/fd.h"

namespace Zembra::FileUtils::Write {

// Temporary names tried before giving up.
inline int MAX_TMPFILE_CREATE_ATTEMPTS = 1024;
inline constexpr int Errno_EEXIST = 17;
inline constexpr mode_t kDefaultPermissions = 0600;
// Fixed characters around the random part of a temporary name:
// "<dir>/.<random>.tmp.<base name>".
inline constexpr std::string_view kTmpLead = ".";
inline constexpr std::string_view kTmpTail = ".tmp.";
// Age (seconds since the last change) from which a temporary file of the
// same target, left by a writer that did not finish, is removed before a
// write.  Only regular files of the effective user that have our naming
// pattern count.
inline int STALE_TMPFILE_SECONDS = 300;

// Called with the descriptor of the finished temporary file, after the
// content is written and before the file takes the target's name.  Throwing
// from it aborts the write and removes the temporary file.
using BeforeInstallation = std::function<void(int fd)>;

struct Options {
  BeforeInstallation before_installation;
  mode_t permissions = kDefaultPermissions;
};

// Creates `path`, which must not exist; answers the new file's descriptor,
// open for writing and positioned after the content.
Fd write(const std::string& path, std::string_view content, mode_t permissions = kDefaultPermissions);
Fd write(const std::string& path, std::string_view content, const Options& options);

// Creates or replaces `path` in one step; answers as `write` does.
Fd overwrite(const std::string& path, std::string_view content, mode_t permissions = kDefaultPermissions);
Fd overwrite(const std::string& path, std::string_view content, const Options& options);

// `overwrite` of the file `name` in the directory open at `dir` (one
// opened with FileUtils::Open::open_owned_directory): the temporary file is
// created and renamed relative to the descriptor and never through a link,
// so the write lands in that directory whatever its path names by now.  A
// name that is empty, ".", ".." or holds "/" raises InvalidParameter.
Fd overwrite_at(int dir, const std::string& name, std::string_view content,
                mode_t permissions = kDefaultPermissions);

// `overwrite`, with a failure logged as a warning and answered false.
bool overwrite_no_exceptions(const std::string& path, std::string_view content,
                             mode_t permissions = kDefaultPermissions);
bool overwrite_no_exceptions(const std::string& path, std::string_view content, const Options& options);

// Rewrites an open, writable file in place: to its start, the content, cut
// there.  Answers 1.
int write_fh(int fd, std::string_view content);

// Internals shared with the copy fallback of Zembra::FileUtils::Link.
enum class Finish { Rename, Link };
Fd _write_to_tmpfile(const std::string& path, std::string_view content, mode_t permissions,
                     const BeforeInstallation& before_installation, Finish finish);
// The temporary name for `path`: same directory, random part in front of the base name.
std::string _tmp_path_for(const std::string& path);
// Removes the stale temporary files of `path` (see STALE_TMPFILE_SECONDS);
// failures are passed over.
void _remove_stale_tmpfiles(const std::string& path);
// The path at the end of a chain of symbolic links (the path itself when it is none).
std::string _readlink_deep(const std::string& path);
// Writes the whole content at the descriptor's position.
void _write_fd(int fd, std::string_view content);

}  // namespace Zembra::FileUtils::Write
