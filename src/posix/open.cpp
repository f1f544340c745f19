/*
 * Opens files and directories with exact creation permissions and checks on what was opened. The
 * path overloads validate their input and pass explicit permissions on to
 * sysopenat_with_real_perms, which changes the file-creation mask around the open. The two
 * stricter openers inspect the descriptor, not the path, so the checks apply to the very node that
 * was opened.
 */
#include "posix/open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "errors/exception.h"
#include "posix/fcntl_constants.h"

namespace Zembra::FileUtils::Open {

int sysopen_with_real_perms(const std::string& path, int flags, std::optional<mode_t> permissions) {
  if (path.empty() || path.find('\0') != std::string::npos) {
    throw Exception::create("InvalidParameter", "The path “[_1]” cannot be opened.", {path}, {{"value", path}});
  }
  if (permissions && *permissions > 07777) {
    std::string v = fmt::format("{:o}", *permissions);
    throw Exception::create("InvalidParameter", "The permissions “[_1]” are not valid.", {v}, {{"value", v}});
  }
  if (!permissions) return ::open(path.c_str(), flags, 0666);
  return sysopenat_with_real_perms(AT_FDCWD, path, flags, *permissions);
}

int sysopen_with_real_perms(const std::string& path, std::string_view flag_text, std::optional<mode_t> permissions) {
  if (flag_text.empty() || flag_text[0] != kFlagTextLetter) {
    std::string v(flag_text);
    throw Exception::create("InvalidParameter", "The open mode “[_1]” is no text of flag names.", {v},
                            {{"value", v}});
  }
  return sysopen_with_real_perms(path, Fcntl::or_flags_text(flag_text), permissions);
}

int sysopenat_with_real_perms(int dir, const std::string& name, int flags, mode_t permissions) {
  mode_t perms = permissions & 0777;
  // For 0640 the mask becomes 07137, whose permission bits 0137 overlap none of 0640, so the file
  // gets exactly 0640. The mask belongs to the whole process and must be put back on success and
  // failure alike.
  mode_t old = ::umask(perms ^ 07777);
  int fd;
  do {
    fd = ::openat(dir, name.c_str(), flags, perms);
  } while (fd < 0 && errno == EINTR);
  int err = errno;
  ::umask(old);
  errno = err;
  return fd;
}

// The effective uid is what counts, so while privileges are reduced "self" is the reduced account.
bool owned_by_root_or_self(uid_t owner) { return owner == 0 || owner == ::geteuid(); }

int open_owned_directory(const std::string& path) {
  int dir;
  do {
    dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (dir < 0 && errno == EINTR);
  if (dir < 0) return -1;
  struct stat st{};
  // 022 selects the write bits of group and others: 0755 passes, while 0775 leaves 020 and is
  // refused.
  if (::fstat(dir, &st) != 0 || !owned_by_root_or_self(st.st_uid) || (st.st_mode & 022)) {
    ::close(dir);
    // Set after close, which may itself change errno.
    errno = EPERM;
    return -1;
  }
  return dir;
}

int open_regular_file(const std::string& path, int flags, mode_t permissions, bool require_owner) {
  int fd;
  do {
    // An invalid path or permissions above 07777 still throw here instead of giving -1.
    fd = sysopen_with_real_perms(path, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, permissions);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // A FIFO without a reader answers ENXIO to a non-blocking open for writing.
    if (errno == ENXIO) errno = EINVAL;
    return -1;
  }
  struct stat st{};
  int err = 0;
  int fl = -1;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = EINVAL;
  } else if (require_owner && !owned_by_root_or_self(st.st_uid)) {
    // The blocking mode is restored only after the type and owner checks have passed. Each failure
    // just records its error, so that one exit closes the descriptor and then sets errno.
    err = EPERM;
  } else if ((fl = ::fcntl(fd, F_GETFL)) == -1 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == -1) {
    err = errno;
  }
  if (err) {
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace Zembra::FileUtils::Open
