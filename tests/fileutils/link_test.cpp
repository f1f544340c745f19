/*
 * Checks the link helpers on real files: removing names, hard linking with a copy as fallback,
 * replacing symbolic links and finding links inside a path. LinkOps adds an inode-level stat and a
 * forked child without privileges to the scratch directory. Several tests change file owners or
 * drop to another user, so they need to run as root. Inode numbers tell a hard link from a copy
 * and an untouched link from a recreated one.
 */
#include "fileutils/link.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "errors/exception.h"
#include "fileutils/link_test.h"
#include "fileutils/scratch_dir.h"
#include "support/child_wait.h"

namespace {

namespace Link = Zembra::FileUtils::Link;
using Zembra::FileUtils::LinkTest::get_type;

class LinkOps : public Zembra::Test::ScratchDir {
 protected:
  // Follows symbolic links, unlike mode_of, which reports on the name itself.
  static struct stat stat_of(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st;
  }
  // Runs body in a forked child under uid and gid 65534 and returns its exit code. 99 means the
  // privileges could not be dropped, -1 that the child did not exit normally. Leaving through
  // _exit keeps the child from running the parent's exit handlers or flushing its copied stdio
  // buffers.
  static int run_as_nobody(const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // The group goes first, because after setuid the process no longer has the right to change
      // it.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
      ::_exit(body());
    }
    int status = Zembra::Test::wait_child(pid, "the child that ran as nobody").value_or(-1);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST_F(LinkOps, SafeunlinkRemovesNamesNotTargets) {
  put(path("target"), "t");
  ASSERT_EQ(::symlink(path("target").c_str(), path("link").c_str()), 0);
  ASSERT_EQ(::symlink(path("gone").c_str(), path("dangling").c_str()), 0);
  EXPECT_TRUE(Link::safeunlink(path("link")));
  EXPECT_TRUE(Link::safeunlink(path("dangling")));
  EXPECT_TRUE(Link::safeunlink(path("never-there")));
  EXPECT_EQ(entries(), std::vector<std::string>{"target"});

  // mkdtemp makes the directory 0700. With 0755 the child can reach the file but still cannot
  // remove names, so unlink itself is what gets refused.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  errno = EPERM;
  // unlink would report EACCES here, so still seeing EPERM shows that errno was put back. The
  // child exits with 0 for refused with errno kept, 1 for removed and 2 for errno changed.
  EXPECT_EQ(run_as_nobody([&] { return Link::safeunlink(path("target")) ? 1 : (errno == EPERM ? 0 : 2); }), 0);
  EXPECT_EQ(get(path("target")), "t");
}

// The copy made when a hard link cannot be keeps mode, owner and times.
TEST_F(LinkOps, SafelinkLinksAndTheCopyKeepsModeOwnerAndTimes) {
  put(path("src"), "payload\nline two\n", 04750);
  ASSERT_EQ(::chown(path("src").c_str(), 1234, 5678), 0);
  ASSERT_EQ(::chmod(path("src").c_str(), 04750), 0);  // chown cleared set-uid
  // Access time comes first, modification time second; both lie far in the past, so a copy that
  // kept its own times would stand out.
  struct timespec times[2] = {{1000000000, 0}, {1200000000, 500}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path("src").c_str(), times, 0), 0);

  EXPECT_EQ(Link::safelink(path("src"), path("hard")), 1);
  EXPECT_EQ(stat_of(path("hard")).st_ino, stat_of(path("src")).st_ino);

  // Called directly, because safelink would simply make a hard link within one file system and
  // never reach the copy.
  EXPECT_EQ(Link::_replicate_file(path("src"), path("copy")), 1);
  struct stat c = stat_of(path("copy")), s = stat_of(path("src"));
  EXPECT_NE(c.st_ino, s.st_ino);
  EXPECT_EQ(get(path("copy")), "payload\nline two\n");
  EXPECT_EQ(c.st_mode & 07777, 04750u);
  EXPECT_EQ(c.st_uid, 1234u);
  EXPECT_EQ(c.st_gid, 5678u);
  EXPECT_EQ(c.st_mtim.tv_sec, 1200000000);
  EXPECT_EQ(c.st_atim.tv_sec, 1000000000);

  // Across file systems (/dev/shm is a tmpfs of its own) the copy answers.
  std::string other = "/dev/shm/safelink-copy";
  ::unlink(other.c_str());
  EXPECT_EQ(Link::safelink(path("src"), other), 1);
  EXPECT_EQ(get(other), "payload\nline two\n");
  EXPECT_EQ(stat_of(other).st_mode & 07777, 04750u);
  ::unlink(other.c_str());

  put(path("empty"), "");
  EXPECT_EQ(Link::_replicate_file(path("empty"), path("empty-copy")), 1);
  EXPECT_EQ(get(path("empty-copy")), "");

  // Failures come back as 0 without an exception: an empty source, a missing one, a directory as
  // source, and a destination whose directory does not exist.
  EXPECT_EQ(Link::safelink("", path("x")), 0);
  EXPECT_EQ(Link::safelink(path("missing"), path("x")), 0);
  EXPECT_EQ(Link::_replicate_file(path("no-such-dir"), path("y")), 0);
  ASSERT_EQ(::mkdir(path("adir").c_str(), 0755), 0);
  EXPECT_EQ(Link::_replicate_file(path("adir"), path("z")), 0);
  EXPECT_EQ(Link::_replicate_file(path("src"), path("no-such-dir/copy")), 0);
}

// While the copy is written no one may see it under wider rights than its
// final ones: its name appears only when mode and owner are final.
TEST_F(LinkOps, CopyIsNeverExposedWithWiderPermissions) {
  // Eight mebibytes make the copying last long enough for the watcher to catch it under way.
  put(path("secret"), std::string(8 << 20, 's'), 0600);
  ASSERT_EQ(::chown(path("secret").c_str(), 4321, 4321), 0);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, seen{0};
  std::thread watcher([&] {
    while (!done) {
      for (const auto& name : entries()) {
        if (name == "secret") continue;
        struct stat st {};
        // A name listed a moment ago may be renamed or removed by now, which is no error here.
        if (::lstat(path(name).c_str(), &st) != 0) continue;
        ++seen;
        // A name other than the source may never grant group or other rights, whatever it is
        // called. The owner is checked only under the final name, since a temporary file may still
        // belong to the copying process.
        if ((st.st_mode & 0077) != 0 || (name == "copy" && (st.st_uid != 4321 || (st.st_mode & 07777) != 0600)))
          ++bad;
      }
    }
  });
  for (int i = 0; i < 5; ++i) {
    ::unlink(path("copy").c_str());
    EXPECT_EQ(Link::_replicate_file(path("secret"), path("copy")), 1);
  }
  done = true;
  watcher.join();
  // Without a single observation, a zero count of violations would prove nothing.
  EXPECT_GT(seen, 0);
  EXPECT_EQ(bad, 0);
}

TEST_F(LinkOps, ForcedSymlink) {
  put(path("file"), "f");
  EXPECT_TRUE(Link::forced_symlink("a-target", path("l")));
  // readlink writes no terminating zero; the zeroed buffer supplies it for the string comparison.
  char buf[64] = {};
  ASSERT_GT(::readlink(path("l").c_str(), buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "a-target");
  struct stat before {};
  ::lstat(path("l").c_str(), &before);
  EXPECT_TRUE(Link::forced_symlink("a-target", path("l")));
  struct stat again {};
  ::lstat(path("l").c_str(), &again);
  EXPECT_EQ(before.st_ino, again.st_ino) << "an existing right link is left untouched";

  EXPECT_TRUE(Link::forced_symlink("other", path("l")));
  // Without clearing, "other" written over "a-target" would read back as "otherget".
  std::memset(buf, 0, sizeof buf);
  ASSERT_GT(::readlink(path("l").c_str(), buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "other");

  // Only a link gives way to the new one; a regular file at that name stays and the call answers
  // false.
  EXPECT_FALSE(Link::forced_symlink("other", path("file")));
  EXPECT_EQ(get(path("file")), "f");
  EXPECT_EQ(entries(), (std::vector<std::string>{"file", "l"}));
}

TEST_F(LinkOps, FindSymlinkInPathAndGetType) {
  ASSERT_EQ(::mkdir(path("a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(path("real").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(path("real").c_str(), path("a/b").c_str()), 0);
  put(path("real/c"), "c");
  // The answer is the path of the link itself, with neither its target nor the rest of the path.
  // The walk starts at the root, so these checks also need /tmp not to be a link.
  EXPECT_EQ(Link::find_symlink_in_path(path("a/b/c")).value_or("-"), path("a/b"));
  EXPECT_EQ(Link::find_symlink_in_path(path("real/c")).value_or("-"), "-");
  EXPECT_EQ(Link::find_symlink_in_path(path("nope/b/c")).value_or("-"), "-");
  // A relative path is walked from the root.
  EXPECT_EQ(Link::find_symlink_in_path(path("a/b/c").substr(1)).value_or("-"), path("a/b"));

  EXPECT_EQ(get_type(path("a/b")).value_or("-"), "link");
  EXPECT_EQ(get_type(path("a")).value_or("-"), "not_link");
  // An absent name gives an empty answer, while the ENOTDIR case below raises.
  EXPECT_EQ(get_type(path("none")).value_or("-"), "-");
  try {
    // real/c is a regular file, so looking beneath it fails with ENOTDIR and not with ENOENT.
    get_type(path("real/c/below"));
    FAIL();
  } catch (const Zembra::Exception& e) {
    EXPECT_EQ(e.error_number(), ENOTDIR);
    EXPECT_NE(e.to_string().find(path("real/c/below")), std::string::npos) << e.to_string();
  }
}

}  // namespace
