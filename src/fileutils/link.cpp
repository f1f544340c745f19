/*
 * Makes, replaces, finds and removes links, answering with a value where a system call fails. The
 * hard-link path tries link(2) first and falls back to a copy: the source is read whole, then
 * handed to the temporary-file writer with a callback that sets owner, mode and times before the
 * copy gets its name. Symbolic links are replaced by a similar scheme, a new link under a
 * temporary name renamed over the old one.
 */
#include "fileutils/link.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include <fmt/format.h>

#include "errors/errno_guard.h"
#include "errors/exception.h"
#include "fileutils/fd.h"
#include "fileutils/read_fast.h"
#include "fileutils/write.h"
#include "logging/debug.h"

namespace Zembra::FileUtils::Link {

namespace {

using Debug::log_warn;

constexpr int kSymlinkTmpAttempts = 16;

// One right out of read, write and execute is enough. AT_EACCESS makes the check use the effective
// ids, where plain access(2) would use the real ones.
bool any_access(const std::string& path) {
  for (int how : {R_OK, W_OK, X_OK})
    if (::faccessat(AT_FDCWD, path.c_str(), how, AT_EACCESS) == 0) return true;
  return false;
}

// Nothing for an absent path and also for a node that is no link. readlink adds no terminating
// NUL, so the string is built from the returned count.
std::optional<std::string> read_symlink(const std::string& path) {
  std::vector<char> buf(PATH_MAX + 1);
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) return std::nullopt;
  return std::string(buf.data(), static_cast<size_t>(n));
}

// Marks a copy that must not take its name; the reason was already logged.
struct CopyRefused {};

}  // namespace

bool safeunlink(const std::string& path) {
  ErrnoGuard keep;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return true;
  if (::unlink(path.c_str()) == 0) return true;
  log_warn(fmt::format("Failed to remove “{}”: {}", path, errno_text(errno)));
  return false;
}

int safelink(const std::string& source, const std::string& new_path) {
  ErrnoGuard keep;
  if (source.empty() || new_path.empty()) return 0;
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return 0;
  if (!any_access(source)) return 0;
  // Any failure of link leads to the copy, for example a target on another file system. An
  // existing `new_path` also makes link fail, and the copy then replaces it by rename.
  if (::link(source.c_str(), new_path.c_str()) == 0) return 1;
  return _replicate_file(source, new_path);
}

int _replicate_file(const std::string& source, const std::string& copy) {
  ErrnoGuard keep;
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0 || !any_access(source)) return 0;
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return 0;
  std::string content;
  try {
    LoadFile::ReadFast::read_all_fast(in.get(), content);
  } catch (const Exception& e) {
    log_warn(fmt::format("Failed to read “{}” to copy it to “{}”: {}", source, copy, e.to_string_no_id()));
    return 0;
  }
  struct stat after {};
  // Taken from the open descriptor after the read, so a source that changed since the first stat
  // is judged by its newer size.
  off_t source_size = ::fstat(in.get(), &after) == 0 ? after.st_size : st.st_size;
  in.reset();

  // Keeps the permission bits with setuid, setgid and sticky, and drops the file type: 0104755
  // becomes 04755.
  mode_t mode = st.st_mode & 07777;
  // Until it has its final owner and mode the copy is readable by nobody, and
  // it takes its name only after that: it is never seen with wider rights.
  FileUtils::Write::BeforeInstallation finish = [&](int fd) {
    // Compares emptiness, not exact sizes: 0 bytes read from a source of 10 is refused, 7 bytes
    // from a source of 10 passes.
    if ((source_size == 0) != content.empty()) {
      log_warn(fmt::format("The copy “{}” of “{}” came out {} while the source is {}; it was discarded.", copy, source,
                           content.empty() ? "empty" : "not empty", source_size == 0 ? "empty" : "not empty"));
      throw CopyRefused{};
    }
    // The owner is set before the mode because a change of owner can clear the setuid and setgid
    // bits. If it fails, those two bits are taken out, so 04755 is applied as 0755.
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
      log_warn(fmt::format("Failed to give the copy “{}” the owner {} and group {}: {}", copy, st.st_uid, st.st_gid,
                           errno_text(errno)));
      // A copy that is not the source owner's must not run as someone else.
      mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    }
    if (::fchmod(fd, mode) != 0)
      log_warn(fmt::format("Failed to set the mode of the copy “{}” (owner {}): {}", copy, st.st_uid,
                           errno_text(errno)));
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(fd, times) != 0)
      log_warn(fmt::format("Failed to set the times of the copy “{}” (owner {}): {}", copy, st.st_uid,
                           errno_text(errno)));
  };
  try {
    // Created with permissions 0; `finish` widens them on the open descriptor before the rename.
    FileUtils::Write::_write_to_tmpfile(copy, content, 0, finish, FileUtils::Write::Finish::Rename);
  } catch (const CopyRefused&) {
    return 0;
  } catch (const std::exception& e) {
    log_warn(fmt::format("Failed to write the copy “{}”: {}", copy, e.what()));
    return 0;
  }
  return 1;
}

bool forced_symlink(const std::string& target, const std::string& link_path) {
  ErrnoGuard keep;
  if (auto current = read_symlink(link_path)) {
    if (*current == target) return true;
    // Replace the old link in one step: a new link beside it, renamed over it.
    for (int attempt = 0; attempt < kSymlinkTmpAttempts; ++attempt) {
      std::string tmp = FileUtils::Write::_tmp_path_for(link_path);
      if (::symlink(target.c_str(), tmp.c_str()) != 0) {
        // The temporary name is taken, so another is drawn; any other error would come back with a
        // new name too, so it ends the attempt.
        if (errno == EEXIST) continue;
        return false;
      }
      struct stat st {};
      // Looked at again just before the rename, since rename would silently replace a regular file
      // that had taken the link's place.
      if (::lstat(link_path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) ||
          ::rename(tmp.c_str(), link_path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
      }
      return true;
    }
    return false;
  }
  // Reached when `link_path` is absent or no link. symlink does not overwrite, so another kind of
  // node stays as it is and the answer is false.
  return ::symlink(target.c_str(), link_path.c_str()) == 0;
}

// Grows the prefix from the root by one component at a time and checks each with lstat: “/a//b/”
// tests “/a”, then “/a/b”. Empty components are skipped.
std::optional<std::string> find_symlink_in_path(const std::string& path) {
  ErrnoGuard keep;
  std::string prefix;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    if (slash > pos) {
      prefix += "/" + path.substr(pos, slash - pos);
      struct stat st {};
      // A component that cannot be examined ends the search, as nothing below it could be examined
      // either.
      if (::lstat(prefix.c_str(), &st) != 0) return std::nullopt;
      if (S_ISLNK(st.st_mode)) return prefix;
    }
    pos = slash + 1;
  }
  return std::nullopt;
}

}  // namespace Zembra::FileUtils::Link
