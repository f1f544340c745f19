/*
 * Checks that files are created with exact permissions and that files and directories another
 * account could control are refused. The TempDir fixture gives each of its tests a fresh directory
 * and a umask of 077, so a resulting mode shows whether the mask got in the way. The two ownership
 * tests walk a table: plant() puts one kind of node at a path, the opener is called on it, and the
 * descriptor or errno is compared with the row. The Fcntl tests cover flag names and refused
 * arguments and use no fixture.
 */
#include "posix/open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "errors/exception.h"
#include "posix/fcntl_constants.h"

namespace {

namespace O = Zembra::FileUtils::Open;
using Zembra::Fcntl::or_flags;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char t[] = "/tmp/open-test.XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir_ = t;
    old_mask_ = ::umask(077);
  }
  // The umask belongs to the whole process, so without this reset the tests that run later would
  // create their files under 077.
  void TearDown() override {
    ::umask(old_mask_);
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)!::system(cmd.c_str());
  }
  // Uses lstat, so a symbolic link would report its own mode and not its target's. The 07777 mask
  // drops the file type but keeps the set-ID and sticky bits, so a leftover 04000 would show up in
  // a comparison.
  mode_t mode_of(const std::string& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  std::string dir_;
  // This default is what TearDown() sets if SetUp() stops at a failed mkdtemp, before the real
  // mask has been saved.
  mode_t old_mask_ = 022;
};

TEST_F(TempDir, CreatedFilesGetExactlyTheAskedPermissionsAndTheMaskComesBack) {
  struct {
    std::optional<mode_t> asked;
    // Under 077 an ordinary open would turn 0644 into 0600, so the 0644 and 0666 rows pass only if
    // the mask does not apply to the call. 04755 is expected to lose its set-user-ID bit and come
    // out as 0755.
    mode_t expected;
  } cases[] = {{0644, 0644}, {04755, 0755}, {0600, 0600}, {0666, 0666}, {std::nullopt, 0600 /* 0666 less 077 */}};
  int n = 0;
  for (auto& c : cases) {
    // Each round needs a new name, since O_EXCL fails on a file that already exists.
    std::string p = dir_ + "/f" + std::to_string(n++);
    int fd = O::sysopen_with_real_perms(p, "O_WRONLY|O_CREAT|O_EXCL", c.asked);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(mode_of(p), c.expected) << p;
    // umask can only be read by setting it. Setting 077 again returns the current value and leaves
    // the mask as the next round needs it.
    mode_t now = ::umask(077);
    EXPECT_EQ(now, 077u);
  }
}

TEST_F(TempDir, AFailedOpenKeepsItsErrnoAndRestoresTheMask) {
  std::string p = dir_ + "/exists";
  int fd = O::sysopen_with_real_perms(p, "O_WRONLY|O_CREAT|O_EXCL", 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(O::sysopen_with_real_perms(p, "O_WRONLY|O_CREAT|O_EXCL", 0644), -1);
  // Must come straight after the failed call: a later library call may change errno. It also shows
  // that putting the mask back did not overwrite the open's own error.
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(::umask(077), 077u);
  // A symbolic link at the last component is refused with O_NOFOLLOW.
  std::string link = dir_ + "/link";
  ASSERT_EQ(::symlink(p.c_str(), link.c_str()), 0);
  EXPECT_EQ(O::sysopen_with_real_perms(link, "O_WRONLY|O_APPEND|O_NOFOLLOW"), -1);
  EXPECT_EQ(errno, ELOOP);
}

TEST(Fcntl, OrFlagsAddsUpNamesAndRefusesUnknownOnes) {
  // On Linux x86-64 this is 1 + 64 + 128 = 193.
  EXPECT_EQ(or_flags({"O_WRONLY", "O_CREAT", "O_EXCL"}), 193);
  EXPECT_EQ(or_flags({"O_WRONLY", "O_CREAT", "O_EXCL"}), 193);  // cached
  EXPECT_EQ(or_flags({"LOCK_EX", "LOCK_NB"}), 6);
  // The text form accepts blanks around the bar.
  EXPECT_EQ(Zembra::Fcntl::or_flags_text("O_RDWR | O_NOFOLLOW"), 2 | 131072);
  try {
    or_flags({"O_WRONLY", "O_BOGUS"});
    FAIL();
  } catch (const Zembra::Exception& e) {
    EXPECT_TRUE(e.isa("Zembra::Exception::InvalidParameter"));
    std::string m = e.to_string_no_id();
    // The message has to end with the name that was refused; "O_BOGUS" is 7 characters long.
    EXPECT_EQ(m.substr(m.size() - 7), "O_BOGUS");
  }
}

TEST(Fcntl, BadOpenArgumentsAreRefusedByValue) {
  struct {
    std::string path;
    std::string flags;
    std::optional<mode_t> perms;
    // What the exception must report under "value": the offending argument itself, or for a flag
    // list just the unknown name. The NUL in the second path needs the explicit length 8, or the
    // string would end at "/tmp/a". 010000 is one bit above the largest valid mode, 07777, and is
    // reported in octal digits.
    std::string named;
  } cases[] = {
      {"", "O_RDONLY", std::nullopt, ""},
      {std::string("/tmp/a\0b", 8), "O_RDONLY", std::nullopt, std::string("/tmp/a\0b", 8)},
      {"/tmp/x", "O_RDONLY", 010000, "10000"},
      {"/tmp/x", "rw", std::nullopt, "rw"},
      {"/tmp/x", "O_RDONLY|O_MISSING", std::nullopt, "O_MISSING"},
  };
  for (auto& c : cases) {
    try {
      O::sysopen_with_real_perms(c.path, c.flags, c.perms);
      FAIL() << c.flags;
    } catch (const Zembra::Exception& e) {
      EXPECT_TRUE(e.isa("Zembra::Exception::InvalidParameter"));
      EXPECT_EQ(e.get("value"), c.named);
    }
  }
}

}  // namespace

namespace {

// What a path holds when a file or a directory is opened as one that only
// root (or the running account) controls.
enum class Node { Missing, Regular, OtherOwner, Fifo, LinkToRegular, Directory, GroupWritableDir, OtherOwnerDir,
                  LinkToDir };

// Creates the node at `p`; `aside` is used only by the link cases, as the target. A failed ASSERT
// here returns from plant() alone, so the calling test records the failure but carries on.
void plant(const std::string& p, Node node, const std::string& aside) {
  switch (node) {
    case Node::Missing: break;
    // If open fails it gives -1 and close(-1) fails too, so one assertion covers both calls.
    case Node::Regular: ASSERT_EQ(::close(::open(p.c_str(), O_WRONLY | O_CREAT, 0600)), 0); break;
    case Node::OtherOwner:
      ASSERT_EQ(::close(::open(p.c_str(), O_WRONLY | O_CREAT, 0600)), 0);
      ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
      break;
    case Node::Fifo: ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); break;
    case Node::LinkToRegular:
      ASSERT_EQ(::close(::open(aside.c_str(), O_WRONLY | O_CREAT, 0600)), 0);
      ASSERT_EQ(::symlink(aside.c_str(), p.c_str()), 0);
      break;
    case Node::Directory: ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); break;
    case Node::GroupWritableDir:
      ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
      // The fixture's mask would cut 0770 down to 0700 at mkdir, so the group bits have to be
      // added by chmod, which ignores the mask.
      ASSERT_EQ(::chmod(p.c_str(), 0770), 0);
      break;
    case Node::OtherOwnerDir:
      ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
      ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
      break;
    case Node::LinkToDir:
      ASSERT_EQ(::mkdir(aside.c_str(), 0700), 0);
      ASSERT_EQ(::symlink(aside.c_str(), p.c_str()), 0);
      break;
  }
}

}  // namespace

// A file opened for a log as root: created or taken only as a regular file
// of root's, never through a link, never blocking on a FIFO.
TEST_F(TempDir, ARegularFileIsOpenedOnlyWhenNoOtherAccountControlsIt) {
  struct Case {
    const char* label;
    Node node;
    int err;  // 0: opened
  } cases[] = {
      {"missing: created", Node::Missing, 0},
      {"a regular file of the running account", Node::Regular, 0},
      {"another account's file", Node::OtherOwner, EPERM},
      {"a FIFO without a reader", Node::Fifo, EINVAL},
      {"a link to a regular file", Node::LinkToRegular, ELOOP},
      {"a directory", Node::Directory, EISDIR},
  };
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another account";
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The initialisers run left to right, so `p` is built with the same number as `aside` before
    // n++ takes effect.
    const std::string p = dir_ + "/f" + std::to_string(n), aside = dir_ + "/aside" + std::to_string(n++);
    plant(p, c.node, aside);
    errno = 0;
    // A plain blocking open for writing would hang on the FIFO row, which has no reader. The row
    // expects EINVAL, not the ENXIO that a non-blocking open gives there, so the two cases can be
    // told apart.
    int fd = O::open_regular_file(p, O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (c.err == 0) {
      ASSERT_GE(fd, 0) << errno;
      EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);  // blocks as usual once taken
      EXPECT_EQ(::write(fd, "x", 1), 1);
      ::close(fd);
      EXPECT_EQ(mode_of(p), 0600u);
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, c.err);
    }
  }
  // Without the owner requirement another account's file is taken.
  const std::string other = dir_ + "/other";
  plant(other, Node::OtherOwner, "");
  int fd = O::open_regular_file(other, O_WRONLY | O_APPEND, 0600, false);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
}

// A missing directory is an error and is not created, and a link is expected to give ENOTDIR where
// the file opener above gives ELOOP.
TEST_F(TempDir, ADirectoryIsOpenedOnlyWhenNoOtherAccountControlsIt) {
  struct Case {
    const char* label;
    Node node;
    int err;  // 0: opened
  } cases[] = {
      {"a directory of the running account", Node::Directory, 0},
      {"missing", Node::Missing, ENOENT},
      {"writable by its group", Node::GroupWritableDir, EPERM},
      {"another account's directory", Node::OtherOwnerDir, EPERM},
      {"a link to a directory", Node::LinkToDir, ENOTDIR},
      {"a regular file", Node::Regular, ENOTDIR},
  };
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another account";
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string p = dir_ + "/d" + std::to_string(n), aside = dir_ + "/aside" + std::to_string(n++);
    plant(p, c.node, aside);
    errno = 0;
    int fd = O::open_owned_directory(p);
    if (c.err == 0) {
      ASSERT_GE(fd, 0) << errno;
      ::close(fd);
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, c.err);
    }
  }
}
