#include "fileutils/flock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "errors/exception.h"
#include "fileutils/scratch_dir.h"
#include "support/child_wait.h"

namespace {

using Zembra::Exception;
using Zembra::FileUtils::Fd;
using Zembra::FileUtils::Flock;

class FlockTest : public Zembra::Test::ScratchDir {
 protected:
  Fd open_lockfile() { return Fd(::open(path("lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)); }
  // Whether a separate open file description can take the lock now.
  bool free_for_others() {
    Fd other = open_lockfile();
    bool got = ::flock(other.get(), LOCK_EX | LOCK_NB) == 0;
    return got;
  }
  // Forks a child that takes the exclusive lock, runs `with_lock` (which
  // tells the parent it is ready) and holds the lock until it is killed.
  pid_t fork_holder(const std::function<void(std::optional<Flock>&)>& with_lock) {
    pid_t pid = ::fork();
    if (pid == 0) {
      Fd fd = open_lockfile();
      std::optional<Flock> lock = Flock::flock(fd, {"EX"});
      if (!lock) ::_exit(1);
      with_lock(lock);
      ::pause();
      ::_exit(0);
    }
    return pid;
  }
  static int wait_exit(pid_t pid) {
    std::optional<int> ended = Zembra::Test::wait_child(pid, "the locking child");
    if (!ended) return -1;
    int status = *ended;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

TEST_F(FlockTest, BusyNonBlockingLockAnswersNothingAndKeepsTheHandle) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = fork_holder([&](std::optional<Flock>&) {
    ssize_t w = ::write(ready[1], "k", 1);
    (void)w;
  });
  ASSERT_GE(holder, 0);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  Fd fd = open_lockfile();
  int before = fd.get();
  errno = EPERM;
  auto lock = Flock::flock(fd, {"EX", "NB"});
  EXPECT_FALSE(lock);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(fd.get(), before) << "the handle must stay with the caller";

  Flock poller(std::move(fd));
  EXPECT_FALSE(poller.flock({"EX", "NB"}));
  EXPECT_EQ(poller.pid(), 0);
  ::kill(holder, SIGKILL);
  wait_exit(holder);
  EXPECT_TRUE(poller.flock({"EX", "NB"}));
  EXPECT_EQ(poller.pid(), ::getpid());
  EXPECT_FALSE(free_for_others());
  ::close(ready[0]);
  ::close(ready[1]);
}

// A forked child that drops its copy of the lock object, or simply exits,
// leaves the parent's lock in place; the parent's own drop releases it.
TEST_F(FlockTest, OnlyTheLockingProcessReleases) {
  Fd fd = open_lockfile();
  std::optional<Flock> lock = Flock::flock(fd, {"EX"});
  ASSERT_TRUE(lock);
  for (bool explicit_drop : {true, false}) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (explicit_drop) {
        lock.reset();
        ::_exit(0);
      }
      std::exit(0);  // runs the exit handlers and static destructors
    }
    EXPECT_EQ(wait_exit(child), 0);
    EXPECT_FALSE(free_for_others()) << (explicit_drop ? "child drop" : "child exit") << " released the lock";
  }
  lock.reset();
  EXPECT_TRUE(free_for_others());
}

// A child that dropped its copy keeps no share of the lock: once the
// holder is gone, the lock is free although the child still runs.
TEST_F(FlockTest, AChildThatDroppedItsCopyDoesNotOutliveTheHolder) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = fork_holder([&](std::optional<Flock>& lock) {
    pid_t dropper = ::fork();
    if (dropper == 0) {
      lock.reset();
      pid_t me = ::getpid();
      ssize_t w = ::write(ready[1], &me, sizeof me);  // dropped
      (void)w;
      ::pause();
      ::_exit(0);
    }
  });
  ASSERT_GE(holder, 0);
  ::close(ready[1]);
  pid_t dropper_pid = -1;
  ASSERT_EQ(::read(ready[0], &dropper_pid, sizeof dropper_pid), static_cast<ssize_t>(sizeof dropper_pid));
  ::close(ready[0]);
  EXPECT_FALSE(free_for_others()) << "the holder's lock must stand while it lives";
  ::kill(holder, SIGKILL);
  EXPECT_EQ(wait_exit(holder), 128 + SIGKILL);
  EXPECT_EQ(::kill(dropper_pid, 0), 0) << "the child must still run";
  EXPECT_TRUE(free_for_others()) << "the child that dropped its copy still holds the lock";
  ::kill(dropper_pid, SIGKILL);
}

TEST_F(FlockTest, MisuseIsRefused) {
  Fd fd = open_lockfile();
  std::optional<Flock> lock = Flock::flock(fd, {"SH"});
  ASSERT_TRUE(lock);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string message;
    try {
      lock->flock({"UN"});
    } catch (const Exception& e) {
      message = e.to_string_no_id();
    }
    ssize_t w = ::write(p[1], message.data(), message.size());
    (void)w;
    ::_exit(0);
  }
  ::close(p[1]);
  char buf[512] = {};
  ssize_t n = ::read(p[0], buf, sizeof buf - 1);
  ::close(p[0]);
  wait_exit(child);
  std::string message(buf, n > 0 ? static_cast<size_t>(n) : 0);
  EXPECT_NE(message.find(std::to_string(::getpid())), std::string::npos) << message;
  EXPECT_NE(message.find(std::to_string(child)), std::string::npos) << message;
  EXPECT_FALSE(free_for_others()) << "the child's refused unlock must not have dropped the shared lock";

  try {
    lock->flock({"EXCLUSIVE"});
    FAIL();
  } catch (const Exception& e) {
    EXPECT_NE(e.to_string().find("LOCK_EXCLUSIVE"), std::string::npos) << e.to_string();
  }
}

TEST_F(FlockTest, SystemFailuresRaiseTheTypedKind) {
  int closed = ::open(path("lock").c_str(), O_RDWR | O_CREAT, 0600);
  ::close(closed);
  Fd stale(closed);
  try {
    Flock::flock(stale, {"EX"});
    FAIL();
  } catch (const Exception& e) {
    EXPECT_TRUE(e.isa("Zembra::Exception::IO::FlockError")) << e.class_name();
    EXPECT_EQ(e.error_number(), EBADF);
    EXPECT_EQ(e.get("path"), "");
    EXPECT_EQ(e.get("operation"), std::to_string(LOCK_EX));
  }
  stale.release();
  EXPECT_EQ(Flock::path_of_fd(-1), "");
  Fd fd = open_lockfile();
  EXPECT_EQ(Flock::path_of_fd(fd.get()), path("lock"));
}

}  // namespace
