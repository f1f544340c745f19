/*
 * Wraps file and descriptor system calls so that a failure becomes an exception and the caller's
 * errno is kept by an ErrnoGuard. Path arguments are checked for NUL bytes before they reach the
 * system, since c_str() would end at the first one. The single-write functions meet in write_once,
 * whose handling of an interrupted write depends on the shared flag _SYSWRITE_FAIL_EINTR, while
 * print has its own loop that writes everything. Each wrapper reads errno right after the failed
 * call, before building the exception can change it.
 */
#include "posix/autodie.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "errors/errno_guard.h"
#include "errors/exception.h"
#include "posix/fcntl_constants.h"

namespace Zembra::Autodie {

namespace {

std::string num(long long v) { return std::to_string(v); }

// Always throws, and callers rely on that: the code after a call to it assumes that the value was
// acceptable. The value goes both into the message and into the "value" parameter.
void refuse(const std::string& what, const std::string& value) {
  throw Exception::create("InvalidParameter", what, {value}, {{"value", value}});
}

void check_path(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) refuse("The path “[_1]” is not valid.", path);
}

// The existence test and the open take the empty path to the system, which
// answers that it is not found (ENOENT); only a NUL inside the path, which
// the system call would cut short, is refused.
void check_path_not_cut(const std::string& path) {
  if (path.find('\0') != std::string::npos) refuse("The path “[_1]” is not valid.", path);
}

// Covers only the symbolic modes. An empty result tells open to try the text as flag names
// instead.
std::optional<int> mode_flags(std::string_view mode) {
  if (mode == "<") return O_RDONLY;
  if (mode == ">") return O_WRONLY | O_CREAT | O_TRUNC;
  if (mode == ">>") return O_WRONLY | O_CREAT | O_APPEND;
  if (mode == "+<") return O_RDWR;
  if (mode == "+>") return O_RDWR | O_CREAT | O_TRUNC;
  if (mode == "+>>") return O_RDWR | O_CREAT | O_APPEND;
  return std::nullopt;
}

// The immutable and append-only attributes of the file, when readable.
std::pair<bool, bool> attribute_flags(const std::string& path) {
  // This runs only to describe an open that has already failed, so it must not hang or have side
  // effects of its own: O_NONBLOCK avoids waiting on a FIFO, and O_NOCTTY avoids gaining a
  // controlling terminal. With O_NOFOLLOW a symbolic link at the end of the path fails to open and
  // reports both attributes as false.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {false, false};
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  ::close(fd);
  if (!ok) return {false, false};
  return {(flags & FS_IMMUTABLE_FL) != 0, (flags & FS_APPEND_FL) != 0};
}

[[noreturn]] void write_failed(int err, size_t length) {
  throw Exception::create("IO::WriteError", {{"error", num(err)}, {"length", num(static_cast<long long>(length))}});
}

size_t write_once(int fd, std::string_view buffer, std::optional<size_t> length, long offset) {
  size_t start;
  if (offset >= 0) {
    start = static_cast<size_t>(offset);
    // An offset equal to the buffer size is accepted and leaves zero bytes to write.
    if (start > buffer.size()) refuse("The write offset “[_1]” lies outside the buffer.", num(offset));
  } else {
    size_t back = static_cast<size_t>(-offset);
    if (back > buffer.size()) refuse("The write offset “[_1]” lies outside the buffer.", num(offset));
    // With a buffer of 10 bytes and offset -3, back is 3, start is 7 and count becomes 3; a length
    // of 2 would then lower count to 2, while a length of 8 would change nothing.
    start = buffer.size() - back;
  }
  size_t count = buffer.size() - start;
  if (length && *length < count) count = *length;
  for (;;) {
    ssize_t n = ::write(fd, buffer.data() + start, count);
    if (n >= 0) return static_cast<size_t>(n);
    // The flag is looked up at each interruption: syswrite has set it and gets the exception,
    // whereas syswrite_sigguard normally finds it false and tries again with the same bytes.
    if (errno == EINTR && !_SYSWRITE_FAIL_EINTR) continue;
    write_failed(errno, count);
  }
}

int stat_exists(const std::string& path, bool follow) {
  ErrnoGuard keep;
  check_path_not_cut(path);
  struct stat st {};
  int r = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (r == 0) return 1;
  // Only ENOENT counts as absence. Other errors, such as ENOTDIR or EACCES, leave the question
  // open and are thrown.
  if (errno == ENOENT) return 0;
  int err = errno;
  throw Exception::create("IO::StatError", {{"error", num(err)}, {"path", path}});
}

}  // namespace

int open(const std::string& path, std::string_view mode, std::optional<mode_t> permissions) {
  ErrnoGuard keep;
  check_path_not_cut(path);
  if (permissions && *permissions > 07777) refuse("The permissions “[_1]” are not valid.", num(*permissions));
  std::optional<int> flags = mode_flags(mode);
  if (!flags) {
    std::string m(mode);
    if (!m.empty() && m[0] == 'O') {
      flags = Fcntl::or_flags_text(m);  // raises for an unknown name
    } else {
      // An empty mode ends here too. Since refuse throws, flags holds a value by the time the file
      // is opened.
      refuse("The open mode “[_1]” is not supported.", m);
    }
  }
  // The mode argument is always passed, but the system uses it only when the flags can create a
  // file.
  int fd = ::open(path.c_str(), *flags | O_CLOEXEC, permissions.value_or(0666) & 07777);
  if (fd >= 0) return fd;
  // attribute_flags makes system calls of its own, so the error of the failed open is put aside
  // first.
  int err = errno;
  auto [immutable, append_only] = attribute_flags(path);
  throw Exception::create("IO::FileOpenError", {{"mode", std::string(mode)},
                                                {"path", path},
                                                {"error", num(err)},
                                                {"immutable", immutable ? "1" : "0"},
                                                {"append_only", append_only ? "1" : "0"}});
}

bool print(int fd, std::initializer_list<std::string_view> items) {
  ErrnoGuard keep;
  size_t total = 0;
  // The sum is taken beforehand because a failure in a later item still reports the length of the
  // whole request, including what was already written.
  for (std::string_view s : items) total += s.size();
  for (std::string_view s : items) {
    while (!s.empty()) {
      ssize_t n = ::write(fd, s.data(), s.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        write_failed(errno, total);
      }
      // After a short write only the rest is sent: if 3 of 5 bytes were taken, the loop goes on
      // with the last 2. An empty item causes no write at all.
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  return true;
}

bool print(std::initializer_list<std::string_view> items) { return print(1, items); }

size_t syswrite_sigguard(int fd, std::string_view buffer, std::optional<size_t> length, long offset) {
  ErrnoGuard keep;
  return write_once(fd, buffer, length, offset);
}

size_t syswrite_sigguard(int fd, const char* data, size_t length) {
  return syswrite_sigguard(fd, std::string_view(data, length), length, 0);
}

size_t syswrite(int fd, std::string_view buffer, std::optional<size_t> length, long offset) {
  ErrnoGuard keep;
  // The earlier value is restored on both ways out, the normal return and the exception. If it
  // stayed true, later syswrite_sigguard calls would fail on interruption instead of repeating.
  bool saved = _SYSWRITE_FAIL_EINTR;
  _SYSWRITE_FAIL_EINTR = true;
  try {
    size_t n = write_once(fd, buffer, length, offset);
    _SYSWRITE_FAIL_EINTR = saved;
    return n;
  } catch (...) {
    _SYSWRITE_FAIL_EINTR = saved;
    throw;
  }
}

size_t sysread_sigguard(int fd, char* buffer, size_t length) {
  ErrnoGuard keep;
  for (;;) {
    ssize_t n = ::read(fd, buffer, length);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    int err = errno;
    throw Exception::create("IO::ReadError", {{"error", num(err)}, {"length", num(static_cast<long long>(length))}});
  }
}

off_t seek(int fd, off_t position, int whence) {
  ErrnoGuard keep;
  off_t r = ::lseek(fd, position, whence);
  if (r == static_cast<off_t>(-1)) {
    int err = errno;
    throw Exception::create("IO::FileSeekError",
                            {{"path", num(fd)}, {"error", num(err)}, {"whence", num(whence)}, {"position", num(position)}});
  }
  return r;
}

void rename(const std::string& oldpath, const std::string& newpath) {
  ErrnoGuard keep;
  check_path(oldpath);
  check_path(newpath);
  if (::rename(oldpath.c_str(), newpath.c_str()) != 0) {
    int err = errno;
    throw Exception::create("IO::RenameError", {{"error", num(err)}, {"oldpath", oldpath}, {"newpath", newpath}});
  }
}

int fcntl(int fd, int command, long argument) {
  ErrnoGuard keep;
  int r = ::fcntl(fd, command, argument);
  // Other results depend on the command, such as a new descriptor or a set of flags, so only -1 is
  // taken as failure.
  if (r == -1) {
    int err = errno;
    throw Exception::create("IO::FcntlError", {{"error", num(err)}});
  }
  return r;
}

void truncate(int fd, off_t length) {
  ErrnoGuard keep;
  if (::ftruncate(fd, length) != 0) {
    int err = errno;
    throw Exception::create("IO::FileTruncateError", {{"error", num(err)}, {"length", num(length)}});
  }
}

void truncate(const std::string& path, off_t length) {
  ErrnoGuard keep;
  check_path(path);
  if (::truncate(path.c_str(), length) != 0) {
    int err = errno;
    throw Exception::create("IO::FileTruncateError", {{"error", num(err)}, {"length", num(length)}, {"path", path}});
  }
}

int exists(const std::string& path) { return stat_exists(path, true); }
int exists_nofollow(const std::string& path) { return stat_exists(path, false); }

void link(const std::string& oldpath, const std::string& newpath) {
  ErrnoGuard keep;
  check_path(oldpath);
  check_path(newpath);
  if (::link(oldpath.c_str(), newpath.c_str()) != 0) {
    int err = errno;
    throw Exception::create("SystemCall", "The system failed to link “[_1]” to “[_2]” because of an error: [_3]",
                            {newpath, oldpath, errno_text(err)},
                            {{"name", "link"}, {"error", num(err)}, {"oldpath", oldpath}, {"newpath", newpath}});
  }
}

void unlink_if_exists(const std::string& path) {
  ErrnoGuard keep;
  check_path(path);
  // errno is examined only when unlink failed, as a successful call does not reset it. ENOENT also
  // covers a missing parent directory.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    int err = errno;
    throw Exception::create("SystemCall", "The system failed to remove “[_1]” because of an error: [_2]",
                            {path, errno_text(err)}, {{"name", "unlink"}, {"error", num(err)}, {"path", path}});
  }
}

}  // namespace Zembra::Autodie
