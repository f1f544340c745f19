// Zembra::Autodie: the core file and descriptor operations, each of which
// returns what the operation returned or raises a typed Zembra::Exception
// carrying the error number and the arguments of the failed call.  Every
// wrapper leaves errno as it was, on success and on failure; the error
// number travels in the exception's "error" parameter.
//
//   int fd = Zembra::Autodie::open(path, "<");
//   Zembra::Autodie::print(fd, {"key=", value, "\n"});
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace Zembra::Autodie {

inline constexpr int _ENOENT = 2;
inline constexpr int _EEXIST = 17;
inline constexpr int _EINTR = 4;

// While true, an interrupted write fails instead of being repeated; only
// syswrite sets it, for the length of its own call.
inline bool _SYSWRITE_FAIL_EINTR = false;

// Opens `path` in `mode`: "<" read, ">" write (created, truncated), ">>"
// append (created), "+<" read and write, "+>" read and write (created,
// truncated), "+>>" read and append (created); or a text of flag names
// ("O_WRONLY|O_CREAT").  Created files get `permissions` less the umask
// (0666 by default).  The descriptor is close-on-exec.  Failure:
// IO::FileOpenError with mode, path, error and the file's immutable and
// append_only attribute flags ("1"/"0").  A bad mode (pipe modes included:
// programs are run by the program runner) raises InvalidParameter.
int open(const std::string& path, std::string_view mode, std::optional<mode_t> permissions = std::nullopt);

// Writes every item to `fd` (standard output when no descriptor is given),
// repeating short and interrupted writes.  Failure, judged by the result of
// the write: IO::WriteError with length (the sum of the items) and error.
bool print(int fd, std::initializer_list<std::string_view> items);
bool print(std::initializer_list<std::string_view> items);

// One write of at most `length` bytes of `buffer` from `offset` (a negative
// offset counts from the end); returns the count written (short is no
// error).  An interrupted write is repeated; other failures raise
// IO::WriteError with error and length (the bytes that were asked for).  An
// offset outside the buffer raises InvalidParameter.
size_t syswrite_sigguard(int fd, std::string_view buffer, std::optional<size_t> length = std::nullopt,
                         long offset = 0);
size_t syswrite_sigguard(int fd, const char* data, size_t length);
// The same, but an interrupted write raises too.
size_t syswrite(int fd, std::string_view buffer, std::optional<size_t> length = std::nullopt, long offset = 0);

// One read of at most `length` bytes into `buffer`; interrupted reads are
// repeated; returns the count (0 at end of file).  Failure: IO::ReadError.
size_t sysread_sigguard(int fd, char* buffer, size_t length);

// lseek; returns the new offset.  Failure: IO::FileSeekError with path (the
// descriptor), error, whence and position.
off_t seek(int fd, off_t position, int whence);
// Failure: IO::RenameError with error, oldpath and newpath.
void rename(const std::string& oldpath, const std::string& newpath);
// Returns the call's result.  Failure: IO::FcntlError with error.
int fcntl(int fd, int command, long argument = 0);
// Failure: IO::FileTruncateError with error and length.
void truncate(int fd, off_t length);
void truncate(const std::string& path, off_t length);

// 1 when the path exists (following links), 0 when it does not (ENOENT);
// any other error: IO::StatError with error and path.
int exists(const std::string& path);
// The same for the path itself (a dangling link exists).
int exists_nofollow(const std::string& path);

// A hard link `newpath` to `oldpath`; raises SystemCall (name "link", error,
// oldpath, newpath) when it cannot be made, also when newpath exists.
void link(const std::string& oldpath, const std::string& newpath);
// Removes the path; an absent one is no failure.  Others raise SystemCall
// (name "unlink", error, path).
void unlink_if_exists(const std::string& path);

}  // namespace Zembra::Autodie
