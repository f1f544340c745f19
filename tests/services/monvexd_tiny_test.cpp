#include "services/monvexd_tiny.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "fileutils/load_file.h"

namespace {

namespace fs = std::filesystem;
namespace Tiny = Zembra::Monvexd::Tiny;

class Suspension : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(Tiny::service_suspend_dir);
    fs::create_directories(fs::path(Tiny::service_suspend_dir).parent_path());
  }
};

TEST_F(Suspension, WritesExpiryWithModeAndLimits) {
  struct Case { long delay; long expected; };
  for (const Case& c : {Case{600, 600}, Case{5000, 3600}, Case{0, 70}, Case{-5, 70}}) {
    ASSERT_TRUE(Tiny::suspend_service("exim", c.delay, 1000000));
    EXPECT_EQ(*Zembra::LoadFile::loadfile(Tiny::service_suspend_dir + "/exim"), std::to_string(1000000 + c.expected));
  }
  struct stat st;
  ASSERT_EQ(::stat((Tiny::service_suspend_dir + "/exim").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(Tiny::service_suspend_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// One suspension file per service, whatever letter case the name was
// given in: the monitor reads the lower-case name.
TEST_F(Suspension, EveryLetterCaseOfANameIsOneFile) {
  ASSERT_TRUE(Tiny::suspend_service("EXIM", 600));
  EXPECT_TRUE(fs::exists(Tiny::service_suspend_dir + "/exim"));
  EXPECT_FALSE(fs::exists(Tiny::service_suspend_dir + "/EXIM"));
  auto map = Tiny::load_service_suspensions();
  ASSERT_TRUE(map);
  EXPECT_EQ(Tiny::is_service_suspended(*map, "Exim"), 1);
  EXPECT_EQ(Tiny::resume_service("eXim"), 1);
  EXPECT_FALSE(fs::exists(Tiny::service_suspend_dir + "/exim"));
}

TEST_F(Suspension, SuspendedUntilTheExpirySecond) {
  const std::time_t now = std::time(nullptr);
  ASSERT_TRUE(Tiny::suspend_service("a", 600));
  ASSERT_TRUE(Tiny::suspend_service("b", 1, now - 1));  // expires at now: no longer suspended
  std::ofstream(Tiny::service_suspend_dir + "/.hidden") << "99999999999";
  auto map = Tiny::load_service_suspensions();
  ASSERT_TRUE(map);
  EXPECT_EQ(map->size(), 2u);
  EXPECT_EQ(Tiny::is_service_suspended(*map, "a"), 1);
  EXPECT_EQ(Tiny::is_service_suspended(*map, "b"), 0);
  // A map without the service reads the service's own file.
  ASSERT_TRUE(Tiny::suspend_service("c", 600));
  EXPECT_EQ(Tiny::is_service_suspended(*map, "c"), 1);
  EXPECT_FALSE(Tiny::is_service_suspended({}, "a").has_value());
  EXPECT_EQ(Tiny::resume_service("a"), 1);
  EXPECT_EQ(Tiny::resume_service("a"), 0);
}

TEST_F(Suspension, NamesThatLeaveTheDirectoryAreRefused) {
  for (const char* bad : {"../etc/passwd", "a/b", "..", ".", ""})
    EXPECT_THROW(Tiny::suspend_service(bad, 60), std::invalid_argument) << bad;
  EXPECT_FALSE(fs::exists(fs::path(Tiny::service_suspend_dir).parent_path() / "etc"));
}

// On a fresh server the monitor's directory itself may be missing: the
// stop still suspends the service, making the directories it needs.
TEST_F(Suspension, MissingMonitorDirectoryIsMade) {
  const fs::path parent = fs::path(Tiny::service_suspend_dir).parent_path();
  fs::remove_all(parent);
  ASSERT_TRUE(Tiny::suspend_service("exim", 60, 1000000));
  EXPECT_EQ(*Zembra::LoadFile::loadfile(Tiny::service_suspend_dir + "/exim"), "1000060");
  struct stat st;
  ASSERT_EQ(::lstat(parent.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0022, 0u);  // no other account may write it
  ASSERT_EQ(::lstat(Tiny::service_suspend_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(Suspension, UncreatableDirectoryIsAWarningAndFalse) {
  const std::string saved = Tiny::service_suspend_dir;
  Tiny::service_suspend_dir = "/proc/no-such-dir/suspended";
  EXPECT_FALSE(Tiny::suspend_service("exim", 60));
  Tiny::service_suspend_dir = saved;
}

}  // namespace

// The suspension file is written only in a directory of root's that its
// group and others cannot write; otherwise the suspension is skipped with
// a warning and nothing that a link names is written over or removed.
TEST_F(Suspension, OnlyADirectoryOfRootsTakesTheSuspension) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another account";
  const std::string dir = Tiny::service_suspend_dir;
  const std::string victim = fs::path(dir).parent_path() / "victim";
  struct Case {
    const char* label;
    std::function<void()> plant;
    bool suspended;
  } cases[] = {
      {"a directory of root's", [&] { fs::create_directory(dir); }, true},
      {"a link to another directory", [&] { fs::create_directory_symlink(victim, dir); }, false},
      {"writable by its group",
       [&] {
         fs::create_directory(dir);
         ::chmod(dir.c_str(), 0770);
       },
       false},
      {"another account's directory",
       [&] {
         fs::create_directory(dir);
         ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(victim);
    fs::create_directory(victim);
    std::ofstream(victim + "/exim") << "precious";
    fs::remove_all(dir);
    c.plant();
    EXPECT_EQ(Tiny::suspend_service("exim", 600), c.suspended);
    EXPECT_EQ(*Zembra::LoadFile::loadfile(victim + "/exim"), "precious");
    if (c.suspended) {
      EXPECT_EQ(Tiny::resume_service("exim"), 1);
    } else {
      EXPECT_EQ(Tiny::resume_service("exim"), 0);
      EXPECT_TRUE(fs::exists(victim + "/exim"));
    }
    fs::remove_all(dir);
  }
  fs::remove_all(victim);
}

