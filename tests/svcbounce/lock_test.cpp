#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>

#include "errors/exception.h"
#include "svcbounce/lock.h"
#include "support/child_wait.h"

namespace SB = Zembra::SvcBounce;
namespace fs = std::filesystem;

namespace {

double now() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// True when someone holds the lock file of `service` (probe from a fresh
// open file description).  The lock file stays after a release, so a
// missing one fails the test: a "not locked" answer about a file that is
// not where the runs take their lock would prove nothing.
bool is_locked(const std::string& service) {
  std::string path = SB::LOCK_BASE + "/" + service;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "no lock file to probe at " << path << ": " << std::strerror(errno);
    return false;
  }
  bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return busy;
}

// The child's wait status, or -1 when it did not end in time (the test
// then fails and the child is killed).
int wait_child(pid_t pid) { return Zembra::Test::wait_child(pid, "the child that took the lock").value_or(-1); }

class LockTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(SB::LOCK_BASE);
    SB::lock_wait_seconds = 196;
  }
};

}  // namespace

TEST_F(LockTest, FreeLockIsTakenAtOnceInARootOnlyDirectory) {
  double t0 = now();
  auto lock = SB::Lock::create("memcached");
  EXPECT_LT(now() - t0, 0.2);
  EXPECT_TRUE(lock->held());
  EXPECT_EQ(lock->path(), SB::LOCK_BASE + "/memcached");
  struct stat st{};
  ASSERT_EQ(::lstat(SB::LOCK_BASE.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(::lstat(lock->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(is_locked("memcached"));
  EXPECT_EQ(lock->release(), 1);
  EXPECT_EQ(lock->release(), 1);
  EXPECT_FALSE(is_locked("memcached"));
}

TEST_F(LockTest, SecondRunWaitsUntilTheFirstReleases) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    auto lock = SB::Lock::create("exim");
    (void)!::write(ready[1], "x", 1);
    ::usleep(700 * 1000);
    lock->release();
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  double t0 = now();
  auto lock = SB::Lock::create("exim");
  double waited = now() - t0;
  EXPECT_GE(waited, 0.5);
  EXPECT_LT(waited, 0.7 + 0.25 + 0.3);
  // Another service never waits.
  t0 = now();
  auto other = SB::Lock::create("dovecot");
  EXPECT_LT(now() - t0, 0.2);
  EXPECT_EQ(wait_child(child), 0);
}

TEST_F(LockTest, ForkedChildThatOutlivesTheRunDoesNotKeepTheLock) {
  auto lock = SB::Lock::create("named");
  pid_t child = ::fork();
  if (child == 0) {
    ::sleep(5);
    ::_exit(0);
  }
  lock->release();
  EXPECT_FALSE(is_locked("named"));
  ::kill(child, SIGKILL);
  wait_child(child);
}

TEST_F(LockTest, KilledHolderLeavesNoLockEvenWithALivingGrandchild) {
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t holder = ::fork();
    if (holder == 0) {
      ::signal(SIGTERM, [](int) {
        SB::unlock_all_from_signal_handler();
        ::_exit(143);
      });
      auto lock = SB::Lock::create("nginx");
      if (::fork() == 0) {  // a child of the run that lives on
        pid_t me = ::getpid();
        (void)!::write(ready[1], &me, sizeof me);
        ::sleep(5);
        ::_exit(0);
      }
      ::pause();
      ::_exit(1);
    }
    pid_t grandchild = -1;
    ASSERT_EQ(::read(ready[0], &grandchild, sizeof grandchild), ssize_t(sizeof grandchild));
    EXPECT_TRUE(is_locked("nginx"));
    ::kill(holder, sig);
    int st = wait_child(holder);
    if (sig == SIGTERM) { EXPECT_EQ(WEXITSTATUS(st), 143); }
    EXPECT_FALSE(is_locked("nginx"));
    ::close(ready[0]);
    ::close(ready[1]);
    // The grandchild is the root's init's to reap now; it must not outlive
    // the test (later tests look for processes of this program).
    ::kill(grandchild, SIGKILL);
    for (int i = 0; i < 500 && ::kill(grandchild, 0) == 0; ++i) ::usleep(10 * 1000);
    EXPECT_NE(::kill(grandchild, 0), 0) << "grandchild " << grandchild << " still there";
  }
}

TEST_F(LockTest, LockHeldTooLongTimesOut) {
  SB::lock_wait_seconds = 2;
  auto first = SB::Lock::create("slow");
  pid_t child = ::fork();
  if (child == 0) {
    try {
      SB::Lock::create("slow");
    } catch (const std::runtime_error&) {
      ::_exit(7);
    }
    ::_exit(0);
  }
  double t0 = now();
  int st = wait_child(child);
  double waited = now() - t0;
  EXPECT_EQ(WEXITSTATUS(st), 7);
  EXPECT_GE(waited, 0.9);
  EXPECT_LT(waited, 2.6);
}

TEST_F(LockTest, InvalidNamesNeverReachTheFileSystem) {
  const std::string bad[] = {"../etc", "a/b", "..", ".", "-x", std::string(300, 'a'), "na\xffme", "a b",
                             "a;rm", "$(x)"};
  for (const auto& name : bad) {
    SCOPED_TRACE(name);
    try {
      SB::Lock::create(name);
      ADD_FAILURE() << "accepted";
    } catch (const Zembra::Exception& e) {
      EXPECT_TRUE(e.isa("Zembra::Exception::InvalidParameter"));
    }
  }
  EXPECT_THROW(SB::Lock::create(""), std::runtime_error);
  EXPECT_FALSE(fs::exists(SB::LOCK_BASE));
}

TEST_F(LockTest, UnsafeDirectoryOrLinkedLockFileIsRefused) {
  fs::create_directories("/tmp/elsewhere");
  // A world-writable lock directory.
  ASSERT_EQ(::mkdir(SB::LOCK_BASE.c_str(), 0777), 0);
  ::chmod(SB::LOCK_BASE.c_str(), 0777);
  EXPECT_THROW(SB::Lock::create("memcached"), std::runtime_error);
  fs::remove_all(SB::LOCK_BASE);
  // A link in place of the directory.
  fs::create_directory_symlink("/tmp/elsewhere", SB::LOCK_BASE);
  EXPECT_THROW(SB::Lock::create("memcached"), std::runtime_error);
  fs::remove(SB::LOCK_BASE);
  // A link in place of the lock file.
  ASSERT_EQ(::mkdir(SB::LOCK_BASE.c_str(), 0700), 0);
  fs::create_symlink("/tmp/elsewhere/victim", SB::LOCK_BASE + "/memcached");
  EXPECT_THROW(SB::Lock::create("memcached"), std::runtime_error);
  EXPECT_FALSE(fs::exists("/tmp/elsewhere/victim"));
}

// A FIFO at the lock path is never taken for the lock, and never stops the
// run: alone (the open finds no reader) and with a process holding it open
// for writing and reading (the open succeeds, and only the check of the
// opened file refuses it).  Each try runs in a child under an alarm, so a
// run that would hang fails instead.
TEST_F(LockTest, AFifoAtTheLockPathIsRefusedAtOnce) {
  ASSERT_EQ(::mkdir(SB::LOCK_BASE.c_str(), 0700), 0);
  const std::string path = SB::LOCK_BASE + "/memcached";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "held open by a writer" : "alone");
    int holder = held ? ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC) : -1;
    if (held) {
      ASSERT_GE(holder, 0);
    }
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::alarm(10);
      try {
        SB::Lock::create("memcached");
      } catch (const std::runtime_error& e) {
        ::_exit(std::string(e.what()).find("is not a regular file") != std::string::npos ? 0 : 2);
      }
      ::_exit(1);  // taken
    }
    const int st = wait_child(pid);
    if (holder >= 0) ::close(holder);
    ASSERT_TRUE(WIFEXITED(st)) << "the run hung at the FIFO (signal " << WTERMSIG(st) << ")";
    EXPECT_EQ(WEXITSTATUS(st), 0) << "1: the FIFO was taken for the lock; 2: another error";
  }
}
