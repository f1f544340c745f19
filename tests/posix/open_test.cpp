#include "posix/open.h"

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
    char t[] = "/tmp/open-test.XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir_ = t;
    old_mask_ = ::umask(077);
  }
  void TearDown() override {
    ::umask(old_mask_);
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)!::system(cmd.c_str());
  }
  mode_t mode_of(const std::string& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  std::string dir_;
  mode_t old_mask_ = 022;
};

TEST_F(TempDir, CreatedFilesGetExactlyTheAskedPermissionsAndTheMaskComesBack) {
  struct {
    std::optional<mode_t> asked;
    mode_t expected;
  } cases[] = {{0644, 0644}, {04755, 0755}, {0600, 0600}, {0666, 0666}, {std::nullopt, 0600 /* 0666 less 077 */}};
  int n = 0;
  for (auto& c : cases) {
    std::string p = dir_ + "/f" + std::to_string(n++);
    int fd = O::sysopen_with_real_perms(p, "O_WRONLY|O_CREAT|O_EXCL", c.asked);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(mode_of(p), c.expected) << p;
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
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(::umask(077), 077u);
  // A symbolic link at the last component is refused with O_NOFOLLOW.
  std::string link = dir_ + "/link";
  ASSERT_EQ(::symlink(p.c_str(), link.c_str()), 0);
  EXPECT_EQ(O::sysopen_with_real_perms(link, "O_WRONLY|O_APPEND|O_NOFOLLOW"), -1);
  EXPECT_EQ(errno, ELOOP);
}

TEST(Fcntl, OrFlagsAddsUpNamesAndRefusesUnknownOnes) {
  EXPECT_EQ(or_flags({"O_WRONLY", "O_CREAT", "O_EXCL"}), 193);
  EXPECT_EQ(or_flags({"O_WRONLY", "O_CREAT", "O_EXCL"}), 193);  // cached
  EXPECT_EQ(or_flags({"LOCK_EX", "LOCK_NB"}), 6);
  EXPECT_EQ(Zembra::Fcntl::or_flags_text("O_RDWR | O_NOFOLLOW"), 2 | 131072);
  try {
    or_flags({"O_WRONLY", "O_BOGUS"});
    FAIL();
  } catch (const Zembra::Exception& e) {
    EXPECT_TRUE(e.isa("Zembra::Exception::InvalidParameter"));
    std::string m = e.to_string_no_id();
    EXPECT_EQ(m.substr(m.size() - 7), "O_BOGUS");
  }
}

TEST(Fcntl, BadOpenArgumentsAreRefusedByValue) {
  struct {
    std::string path;
    std::string flags;
    std::optional<mode_t> perms;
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
