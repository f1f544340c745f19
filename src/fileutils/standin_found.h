// Private stand-ins for the foundation's throwing wrappers, used only until
// those land.  Not for use
// outside src/fileutils.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "errors/errno_guard.h"
#include "errors/exception.h"

namespace Zembra::FileUtils::detail {

// Exception fields are text, so error numbers travel as decimal strings.
inline std::string errno_str(int err) { return std::to_string(err); }

// Does one successful write and returns its count, which may be less than `length`; the caller
// must loop for the rest.
inline size_t syswrite_sigguard(int fd, const char* data, size_t length) {
  ErrnoGuard keep;
  for (;;) {
    ssize_t n = ::write(fd, data, length);
    if (n >= 0) return static_cast<size_t>(n);
    // EINTR means that nothing was written, so repeating with the same data and length duplicates
    // no bytes.
    if (errno == EINTR) continue;
    throw Exception::create("IO::WriteError", {{"error", errno_str(errno)}, {"length", std::to_string(length)}});
  }
}

// An existing file at `newpath` is replaced in one step, unlike with link below.
inline void rename(const std::string& oldpath, const std::string& newpath) {
  ErrnoGuard keep;
  if (::rename(oldpath.c_str(), newpath.c_str()) != 0)
    throw Exception::create("IO::RenameError",
                            {{"error", errno_str(errno)}, {"oldpath", oldpath}, {"newpath", newpath}});
}

// Fails with EEXIST when `newpath` exists, so it can install a file without overwriting one.
inline void link(const std::string& oldpath, const std::string& newpath) {
  ErrnoGuard keep;
  if (::link(oldpath.c_str(), newpath.c_str()) != 0) {
    int err = errno;
    // The message names the new path first and the existing one second; the named fields keep the
    // usual order.
    throw Exception::create("SystemCall", "The system failed to link “[_1]” to “[_2]” because of an error: [_3]",
                            {newpath, oldpath, errno_text(err)},
                            {{"name", "link"}, {"error", errno_str(err)}, {"oldpath", oldpath}, {"newpath", newpath}});
  }
}

inline void unlink_if_exists(const std::string& path) {
  ErrnoGuard keep;
  // A path that is already gone counts as removed, so a cleanup may run twice without raising.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    int err = errno;
    throw Exception::create("SystemCall", "The system failed to remove “[_1]” because of an error: [_2]",
                            {path, errno_text(err)}, {{"name", "unlink"}, {"error", errno_str(err)}, {"path", path}});
  }
}

inline off_t seek(int fd, off_t position, int whence) {
  ErrnoGuard keep;
  off_t r = ::lseek(fd, position, whence);
  // No path is known at this level, so the `path` field carries the descriptor number.
  if (r < 0)
    throw Exception::create("IO::FileSeekError", {{"path", std::to_string(fd)}, {"error", errno_str(errno)},
                                                  {"whence", std::to_string(whence)}, {"position", std::to_string(position)}});
  // The resulting offset from the start, so a seek of 0 from SEEK_CUR asks for the position
  // without moving it.
  return r;
}

// Cuts or extends the file to `length`, filling an extension with zero bytes; the file offset
// stays where it was.
inline void truncate(int fd, off_t length) {
  ErrnoGuard keep;
  if (::ftruncate(fd, length) != 0)
    throw Exception::create("IO::FileTruncateError", {{"error", errno_str(errno)}, {"length", std::to_string(length)}});
}

inline int fcntl(int fd, int cmd, long arg) {
  ErrnoGuard keep;
  int r = ::fcntl(fd, cmd, arg);
  // Just -1 is failure; other results depend on `cmd`, such as a set of flags, and go back to the
  // caller.
  if (r == -1) throw Exception::create("IO::FcntlError", {{"error", errno_str(errno)}});
  return r;
}

}  // namespace Zembra::FileUtils::detail
