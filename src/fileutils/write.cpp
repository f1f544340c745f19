/*
 * Installs file content so that the target name shows either its former state or the complete new
 * file. Content goes to an exclusively created temporary file in the target's directory, is
 * synced, takes the name by rename or link, and the directory is synced last. The write functions
 * use link and fail on an existing target; the overwrite functions use rename and replace it. One
 * variant works relative to a directory descriptor. Another rewrites an already open file in
 * place, without a temporary file.
 */
#include "fileutils/write.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "posix/autodie.h"
#include "errors/errno_guard.h"
#include "errors/exception.h"
#include "posix/open.h"
#include "logging/finally.h"
#include "logging/debug.h"

namespace Zembra::FileUtils::Write {

namespace {


// A chain of 40 links still resolves, since the loop looks at 41 nodes; a chain of 41, or a cycle,
// ends in ELOOP.
constexpr int kMaxLinkHops = 40;
constexpr size_t kMaxNameLength = 255;
constexpr double kRandomRange = 99999999.0;

// Gives “.” for “f”, “/” for “/f” and “/a” for “/a/f”, so the result can be opened as a directory.
std::string dir_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string random_part() {
  uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, 0) != sizeof bits) {
    // Unlikely; the exclusive create still keeps names apart.
    bits = (static_cast<uint64_t>(::getpid()) << 32) ^ static_cast<uint64_t>(::time(nullptr)) ^
           reinterpret_cast<uintptr_t>(&bits);
  }
  // The top 53 bits fill a double exactly, giving a value from 0 up to, but not including, the
  // range.
  double r = static_cast<double>(bits >> 11) / static_cast<double>(UINT64_C(1) << 53) * kRandomRange;
  char text[64];
  std::snprintf(text, sizeof text, "%.15g", r);
  std::string s = text;
  // Drops the first two characters and turns the point into an underscore: “12345678.9012345”
  // becomes “345678_9012345”. A text of one or two characters leaves an empty part, and the
  // exclusive create settles any clash.
  s = s.size() > 2 ? s.substr(2) : std::string();
  for (char& c : s)
    if (c == '.') c = '_';
  return s;
}

// The characters of a random part: digits, the converted decimal point,
// and those of an exponent.
bool is_random_part(std::string_view s) {
  // An empty part passes too, as random_part can return one. A change to the characters it
  // produces must be made here as well, or stale files are no longer recognised.
  return s.find_first_not_of("0123456789_e+-") == std::string_view::npos;
}

std::string base_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether `name` is a temporary name that _tmp_path_for gives for a target
// of base name `base` (shortened to the name limit where it must be).
bool is_tmp_name_for(std::string_view name, std::string_view base) {
  if (name.substr(0, kTmpLead.size()) != kTmpLead) return false;
  size_t tail = name.find(kTmpTail, kTmpLead.size());
  if (tail == std::string_view::npos) return false;
  if (!is_random_part(name.substr(kTmpLead.size(), tail - kTmpLead.size()))) return false;
  std::string_view rest = name.substr(tail + kTmpTail.size());
  if (rest == base) return true;
  // A shortened name fills the limit exactly. With 30 inserted bytes and a base of 250, `rest` is
  // the first 225 bytes of the base and the whole name has 255. Shorter names must carry the full
  // base, so files of a target with a similar name do not match.
  return name.size() == kMaxNameLength && !rest.empty() && rest.size() < base.size() &&
         base.substr(0, rest.size()) == rest;
}

// Four digits with a leading zero, as modes are usually written: 0644 gives “0644”, not 420.
std::string octal(mode_t perms) { return fmt::format("{:04o}", perms & 07777); }

std::string effective_groups() {
  std::vector<gid_t> groups(static_cast<size_t>(::getgroups(0, nullptr) > 0 ? ::getgroups(0, nullptr) : 0));
  if (!groups.empty()) groups.resize(static_cast<size_t>(::getgroups(static_cast<int>(groups.size()), groups.data())));
  // The effective group comes first because getgroups need not include it; where it does, the
  // number appears twice.
  std::string out = std::to_string(::getegid());
  for (gid_t g : groups) out += " " + std::to_string(g);
  return out;
}

void fsync_or_throw(int fd, const std::string& path) {
  ErrnoGuard keep;
  // An interrupted sync is repeated; any other error raises, which in the callers happens before
  // the file takes its name.
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    throw Exception::create("SystemCall", "The system failed to write “[_1]” to disk because of an error: [_2]",
                            {path, errno_text(err)}, {{"name", "fsync"}, {"error", std::to_string(err)}, {"path", path}});
  }
}

// After a rename or link the new name lives in the directory; make it last.
void fsync_dir(const std::string& path) {
  ErrnoGuard keep;
  int dfd = ::open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The file already has its name by now, so a directory that cannot be opened or synced is not
  // reported as a failed write.
  if (dfd < 0) return;
  while (::fsync(dfd) != 0 && errno == EINTR) {
  }
  ::close(dfd);
}

// Sets SIGXFSZ aside for one write, so that a file-size limit gives EFBIG.
class XfszGuard {
 public:
  // Signal dispositions belong to the whole process, so this one is held for the span of a single
  // write. `active_` records that `old_` was really filled in; without it the destructor could
  // install an empty action.
  XfszGuard() {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    active_ = ::sigaction(SIGXFSZ, &ign, &old_) == 0;
  }
  ~XfszGuard() {
    if (active_) ::sigaction(SIGXFSZ, &old_, nullptr);
  }

 private:
  struct sigaction old_ {};
  bool active_ = false;
};

}  // namespace

// Follows links by hand to the final name, which need not exist: a dangling link gives the path it
// points to, so the file is created there. Without this a rename would replace the link itself
// instead of the file behind it.
std::string _readlink_deep(const std::string& path) {
  ErrnoGuard keep;
  std::string current = path;
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    // Some links, such as those under /proc, report size 0; PATH_MAX is used for them.
    std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
    ssize_t n = ::readlink(current.c_str(), buf.data(), buf.size());
    if (n < 0) return current;
    std::string target(buf.data(), static_cast<size_t>(n));
    if (!target.empty() && target[0] == '/') {
      current = target;
    } else {
      // A relative target counts from the link's own directory: “/a/l” pointing to “../b” gives
      // “/a/../b”. For a link in the root the directory is left empty, so the result is “/b” and
      // not “//b”.
      std::string dir = dir_of(current);
      current = (dir == "/" ? "" : dir) + "/" + target;
    }
  }
  throw Exception::create("IO::StatError", {{"path", path}, {"error", std::to_string(ELOOP)}});
}

// Removes temporary files left by earlier writers of the same target. This is best effort: a
// directory that cannot be opened or a file that cannot be removed is passed over.
void _remove_stale_tmpfiles(const std::string& path) {
  ErrnoGuard keep;
  const std::string base = base_of(path);
  if (base.empty()) return;
  DIR* dir = ::opendir(dir_of(path).c_str());
  if (!dir) return;
  const int dfd = ::dirfd(dir);
  const time_t now = ::time(nullptr);
  const uid_t me = ::geteuid();
  while (dirent* e = ::readdir(dir)) {
    if (!is_tmp_name_for(e->d_name, base)) continue;
    struct stat st {};
    // Checked relative to the open directory and without following links, so the entry itself is
    // judged.
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Just regular files of the effective user qualify; a node of another kind or owner is left
    // alone even if its name fits.
    if (!S_ISREG(st.st_mode) || st.st_uid != me) continue;
    // A younger file may belong to a writer still at work. A modification time in the future gives
    // a negative age and also keeps the file.
    if (now - st.st_mtime < STALE_TMPFILE_SECONDS) continue;
    ::unlinkat(dfd, e->d_name, 0);
  }
  ::closedir(dir);
}

// Puts the inserted part before the base name and keeps the directory, so “/d/f” gets a neighbour
// in “/d”. Rename and link need both names on one file system. is_tmp_name_for must be able to
// recognise each name built here.
std::string _tmp_path_for(const std::string& path) {
  std::string inserted = std::string(kTmpLead) + random_part() + std::string(kTmpTail);
  auto slash = path.rfind('/');
  size_t base_at = slash == std::string::npos ? 0 : slash + 1;
  std::string base = path.substr(base_at);
  // A target whose name is near the file-name limit still gets a temporary
  // name the file system takes: the copied part of the name is shortened.
  if (inserted.size() + base.size() > kMaxNameLength) base.resize(kMaxNameLength - inserted.size());
  return path.substr(0, base_at) + inserted + base;
}

// Loops over short writes until everything is written; empty content makes no call at all.
void _write_fd(int fd, std::string_view content) {
  size_t done = 0;
  while (done < content.size()) {
    size_t n;
    if (done == 0) {
      n = Autodie::syswrite_sigguard(fd, content.data(), content.size());
    } else {
      // A write that reaches the file-size limit first comes back short, and the next one,
      // starting at the limit, would raise SIGXFSZ. The guard therefore covers the repeats and
      // lets them fail with EFBIG.
      XfszGuard xfsz;
      n = Autodie::syswrite_sigguard(fd, content.data() + done, content.size() - done);
    }
    // Without progress the loop would spin forever, so a count of zero raises.
    if (n == 0)
      throw Exception::create_base_raw(
          fmt::format("A write wrote nothing with {} of {} bytes left.", content.size() - done, content.size()));
    done += n;
  }
}

Fd _write_to_tmpfile(const std::string& given_path, std::string_view content, mode_t permissions,
                     const BeforeInstallation& before_installation, Finish finish) {
  ErrnoGuard keep;
  if (given_path.empty()) throw Exception::create_base_raw("A file write needs a path; none was given.");
  if (given_path.back() == '/')
    throw Exception::create("InvalidParameter", "The path “[_1]” names a directory, not a file.", {given_path},
                            {{"path", given_path}, {"value", given_path}});
  // Resolved before anything else uses the path, so the temporary file lies beside the real target
  // and not beside a link to it.
  const std::string path = _readlink_deep(given_path);
  // Setuid, setgid and sticky are dropped here: 04755 becomes 0755. A caller that needs them sets
  // them through `before_installation`, as the link copy does.
  permissions &= 0777;
  _remove_stale_tmpfiles(path);

  Fd fd;
  std::string tmp;
  for (int attempt = 1;; ++attempt) {
    errno = 0;
    tmp = _tmp_path_for(path);
    // O_EXCL refuses a name that exists, even as a symbolic link, so the content goes to a file
    // this call created.
    fd.reset(Open::sysopen_with_real_perms(tmp, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, permissions));
    if (fd) break;
    int err = errno;
    // A new name helps just against EEXIST; any other error would repeat, so it raises at once.
    if (err != EEXIST)
      throw Exception::create("TempFileCreateError",
                              {{"error", std::to_string(err)}, {"path", tmp}, {"permissions", octal(permissions)}});
    if (attempt >= MAX_TMPFILE_CREATE_ATTEMPTS)
      throw Exception::create_raw(
          "TempFileCreateError",
          fmt::format("Failed to create a temporary file after {} attempts as user {} (groups {}) for “{}”; "
                      "the last one tried was “{}”: {}",
                      MAX_TMPFILE_CREATE_ATTEMPTS, ::geteuid(), effective_groups(), path, tmp, errno_text(err)),
          {{"error", std::to_string(err)}, {"path", tmp}, {"permissions", octal(permissions)}});
  }

  // Registered after the create succeeded, so a failed create leaves nothing to remove. It covers
  // the steps below until skip() is called.
  Finally remove_tmp([&] { Autodie::unlink_if_exists(tmp); });

  _write_fd(fd.get(), content);
  // Runs on the complete content while the file still has its temporary name. Its changes to owner
  // or mode come before the sync, and an exception from it cancels the installation, leaving the
  // target untouched.
  if (before_installation) before_installation(fd.get());
  fsync_or_throw(fd.get(), tmp);

  if (finish == Finish::Rename) {
    Autodie::rename(tmp, path);
    // The temporary name went away with the rename, so there is nothing left to clean up.
    remove_tmp.skip();
  } else {
    // Link refuses an existing target, and the exception then leaves the old file alone. On
    // success the file has two names until the temporary one is removed; the cleanup is dropped
    // after that.
    Autodie::link(tmp, path);
    Autodie::unlink_if_exists(tmp);
    remove_tmp.skip();
  }
  fsync_dir(path);
  // The descriptor now refers to the installed file, is open for writing and stands after the last
  // byte written.
  return fd;
}

// Keeps to the given directory: the name must be a single component, and a link under that name is
// replaced rather than followed. Stale temporary files are not cleared and there is no callback.
Fd overwrite_at(int dir, const std::string& name, std::string_view content, mode_t permissions) {
  ErrnoGuard keep;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    throw Exception::create("InvalidParameter", "The name “[_1]” names no file in a directory.", {name},
                            {{"value", name}});
  permissions &= 0777;
  Fd fd;
  std::string tmp;
  for (int attempt = 1;; ++attempt) {
    // The name has no slash, so the result is a bare name that the calls below resolve against
    // `dir`.
    tmp = _tmp_path_for(name);
    fd.reset(Open::sysopenat_with_real_perms(dir, tmp, O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC,
                                             permissions));
    if (fd) break;
    int err = errno;
    // Ends on an error other than a taken name, and on a taken name once the attempts are used up.
    if (err != EEXIST || attempt >= MAX_TMPFILE_CREATE_ATTEMPTS)
      throw Exception::create("TempFileCreateError",
                              {{"error", std::to_string(err)}, {"path", tmp}, {"permissions", octal(permissions)}});
  }
  Finally remove_tmp([&] { ::unlinkat(dir, tmp.c_str(), 0); });
  _write_fd(fd.get(), content);
  fsync_or_throw(fd.get(), tmp);
  while (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    throw Exception::create("SystemCall", "The system failed to rename “[_1]” to “[_2]” because of an error: [_3]",
                            {tmp, name, errno_text(err)},
                            {{"name", "renameat"}, {"error", std::to_string(err)}, {"path", name}});
  }
  remove_tmp.skip();
  // Makes the rename last; apart from EINTR a failure here is ignored, since the new file is
  // already in place.
  while (::fsync(dir) != 0 && errno == EINTR) {
  }
  return fd;
}

// Creates a file that must not exist yet; an existing target raises and keeps its content.
Fd write(const std::string& path, std::string_view content, mode_t permissions) {
  return _write_to_tmpfile(path, content, permissions, nullptr, Finish::Link);
}
Fd write(const std::string& path, std::string_view content, const Options& options) {
  return _write_to_tmpfile(path, content, options.permissions, options.before_installation, Finish::Link);
}
// Creates the file or replaces an existing one, whose old content stays readable through
// descriptors already open.
Fd overwrite(const std::string& path, std::string_view content, mode_t permissions) {
  return _write_to_tmpfile(path, content, permissions, nullptr, Finish::Rename);
}
Fd overwrite(const std::string& path, std::string_view content, const Options& options) {
  return _write_to_tmpfile(path, content, options.permissions, options.before_installation, Finish::Rename);
}

bool overwrite_no_exceptions(const std::string& path, std::string_view content, const Options& options) {
  ErrnoGuard keep;
  // Catches std::exception, so failures outside the project's own exception type also become a
  // warning and false. The descriptor from overwrite is not handed on.
  try {
    overwrite(path, content, options);
    return true;
  } catch (const std::exception& e) {
    Debug::log_warn(std::string("overwrite: ") + e.what());
    return false;
  }
}
bool overwrite_no_exceptions(const std::string& path, std::string_view content, mode_t permissions) {
  Options options;
  options.permissions = permissions;
  return overwrite_no_exceptions(path, content, options);
}

// Works on the same inode, so the file's owner, mode and other names stay. An error partway leaves
// the new beginning followed by what remains of the old content.
int write_fh(int fd, std::string_view content) {
  Autodie::seek(fd, 0, SEEK_SET);
  _write_fd(fd, content);
  // Asks for the position after the write and cuts there: 4 bytes written over a 10-byte file
  // leave 4. Cutting last keeps the old tail in place until the new content is written.
  Autodie::truncate(fd, Autodie::seek(fd, 0, SEEK_CUR));
  return 1;
}

}  // namespace Zembra::FileUtils::Write
