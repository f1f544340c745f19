/*
 * Checks that a Finally guard runs its queued functions in order when it is destroyed, and the
 * cases where it must not: after skip, in a forked child and during teardown. Failures inside the
 * queue become warnings, so the tests capture the warning output and search it. The fork and
 * teardown tests use a child process, because they end or alter global process state.
 */
#include "saferun/finally.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "errors/carp.h"
#include "errors/destruct.h"
#include "errors/exception.h"

namespace {

using Zembra::Finally;

// Points the warning handler at a temporary file for the life of the object.
class CapturedWarnings {
 public:
  // The file is unlinked at once and lives on through its descriptor, so nothing is left behind
  // even if a test fails.
  CapturedWarnings() {
    char name[] = "/tmp/finally-warn.XXXXXX";
    fd_ = ::mkstemp(name);
    ::unlink(name);
    saved_ = Zembra::Carp::err_fd;
    Zembra::Carp::err_fd = fd_;
    saved_format_ = Zembra::Carp::OUTPUT_FORMAT;
    Zembra::Carp::OUTPUT_FORMAT = std::string(Zembra::Carp::kFormatNone);
  }
  ~CapturedWarnings() {
    Zembra::Carp::err_fd = saved_;
    Zembra::Carp::OUTPUT_FORMAT = saved_format_;
    ::close(fd_);
  }
  std::string text() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    off_t off = 0;
    // pread leaves the descriptor's own offset alone, so text can be read while later warnings
    // still go to the end.
    while ((n = ::pread(fd_, buf, sizeof buf, off)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }

 private:
  int fd_ = -1;
  int saved_ = 2;
  std::string saved_format_;
};

// Moves on by one character after each hit, so overlapping matches count too.
int count_of(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

TEST(Finally, RunsInOrderAndWarnsOnceForAFailingItem) {
  CapturedWarnings warnings;
  std::vector<int> ran;
  {
    // The second function throws. The ones after it must still run, which is why only 2 is missing
    // from the expected list.
    Finally f{[&] { ran.push_back(1); }, [&] { throw std::runtime_error("second item broke"); },
              [&] { ran.push_back(3); }};
    f.add([&] {
      ran.push_back(4);
      f.add([&] { ran.push_back(5); });  // added while running: runs too
    });
  }
  EXPECT_EQ(ran, (std::vector<int>{1, 3, 4, 5}));
  std::string w = warnings.text();
  EXPECT_EQ(count_of(w, "second item broke"), 1) << w;
  // Counts warning headers as well as the message, so an extra warning with other text would also
  // be noticed.
  EXPECT_EQ(count_of(w, "] warn ["), 1) << w;
}

TEST(Finally, SkipCancelsAndALaterAddStartsANewQueue) {
  int ran = 0;
  {
    Finally f{[&] { ran += 1; }};
    f.skip();
    EXPECT_FALSE(f.has_queue());
  }
  EXPECT_EQ(ran, 0);
  {
    Finally f{[&] { ran += 1; }};
    // skip empties the queue but does not switch the guard off, so only the function added later
    // runs and the sum is 10, not 11.
    f.skip();
    f.add([&] { ran += 10; });
  }
  EXPECT_EQ(ran, 10);
}

TEST(Finally, KeepsErrnoAndRefusesAnEmptyFunction) {
  {
    // The queued function overwrites errno with EIO. The guard must restore the value from before
    // its destruction, or cleanup would hide the error the caller is about to inspect.
    Finally f{[] { errno = EIO; }};
    errno = EACCES;
  }
  EXPECT_EQ(errno, EACCES);
  Finally f;
  try {
    f.add(Finally::Fn{});
    FAIL() << "took an empty function";
  } catch (const Zembra::Exception& e) {
    EXPECT_TRUE(e.isa("Zembra::Exception::InvalidParameter"));
  }
}

TEST(Finally, AForkedChildRunsNothingAndTheParentRunsOnce) {
  char path[] = "/tmp/finally-fork.XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::string p = path;
  {
    Finally f{[p] {
      // Append mode keeps a line from either process, so a wrong run in the child would show up as
      // a second line.
      std::ofstream out(p, std::ios::app);
      out << "ran " << ::getpid() << "\n";
    }};
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child's copy of the guard is destroyed as when the child
      // leaves the block; _exit then skips the second destruction.
      f.~Finally();
      ::_exit(0);
    }
    // The parent waits inside the block, so its own guard fires only after the child has finished.
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
  }
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  // The process id proves that the one line came from the parent.
  EXPECT_EQ(ss.str(), "ran " + std::to_string(::getpid()) + "\n");
  ::unlink(path);
}

// Once teardown has begun, the guard must not run its functions, since what they use may be gone.
// It reports where it was created instead.
TEST(Finally, AtTeardownRunsNothingAndNamesItsCreator) {
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(pipefd[1], 2);
    Zembra::Carp::err_fd = 2;
    {
      // Writes straight to the descriptor, so a run would be visible without any stream buffer
      // being flushed.
      Finally f{[] { (void)!::write(2, "RAN\n", 4); }};
      // Called while the guard is still alive, so its destructor at the end of the block finds
      // teardown under way.
      Zembra::Destruct::begin_teardown();
    }
    ::_exit(0);
  }
  ::close(pipefd[1]);
  // The parent's write end has to be closed by now, or the loop below would never see the end of
  // the pipe.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(out.find("RAN"), std::string::npos) << out;
  EXPECT_NE(out.find("teardown"), std::string::npos) << out;
  EXPECT_NE(out.find(program_invocation_name), std::string::npos) << out;
  EXPECT_NE(out.find("created at:\nGuard\n\tat "), std::string::npos) << out;
}

}  // namespace
