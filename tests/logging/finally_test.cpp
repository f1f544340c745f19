/*
 * Checks a scope guard that queues functions and runs them when it is destroyed. The tests build
 * the guard in an inner block, so the closing brace sets off the queue and the effects can be read
 * just after it. Results come back through captured variables, errno or a temporary file. Two
 * tests fork and judge the child by its exit status and by what was written to the file.
 */
#include "logging/finally.h"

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
#include "logging/debug.h"
#include "logging/logger.h"
#include "support/child_wait.h"

namespace {

using Zembra::Finally;

// Points the warning handler at a temporary file for the life of the object.
class CapturedWarnings {
 public:
  // The file is unlinked once it is open, so the descriptor alone keeps it alive and nothing stays
  // in /tmp when a test aborts.
  CapturedWarnings() {
    char name[] = "/tmp/finally-warn.XXXXXX";
    fd_ = ::mkstemp(name);
    ::unlink(name);
    saved_ = Zembra::Carp::err_fd;
    Zembra::Carp::err_fd = fd_;
    saved_format_ = Zembra::Carp::OUTPUT_FORMAT;
    Zembra::Carp::OUTPUT_FORMAT = std::string(Zembra::Carp::kFormatNone);
  }
  // The globals go back before the descriptor is closed, so no later warning is sent to a closed
  // or reused number.
  ~CapturedWarnings() {
    Zembra::Carp::err_fd = saved_;
    Zembra::Carp::OUTPUT_FORMAT = saved_format_;
    ::close(fd_);
  }
  // pread takes its own offset and leaves the position that the writer uses alone, so a warning
  // issued after a call still lands behind the earlier ones.
  std::string text() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    off_t off = 0;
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

// The search moves on by one character after a hit, so overlapping matches count: "aa" is found
// twice in "aaa".
int count_of(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

TEST(Finally, RunsInOrderAndWarnsOnceForAFailingItem) {
  CapturedWarnings warnings;
  std::vector<int> ran;
  {
    Finally f{[&] { ran.push_back(1); }, [&] { throw std::runtime_error("second item broke"); },
              [&] { ran.push_back(3); }};
    f.add([&] {
      ran.push_back(4);
      f.add([&] { ran.push_back(5); });  // added while running: runs too
    });
  }
  // The second item records nothing because it only throws; 3 and 4 show that the queue goes on
  // after it.
  EXPECT_EQ(ran, (std::vector<int>{1, 3, 4, 5}));
  std::string w = warnings.text();
  EXPECT_EQ(count_of(w, "second item broke"), 1) << w;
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
    f.skip();
    f.add([&] { ran += 10; });
  }
  EXPECT_EQ(ran, 10);
}

TEST(Finally, KeepsErrnoAndRefusesAnEmptyFunction) {
  {
    Finally f{[] { errno = EIO; }};
    // Set after the guard exists, so the queued function overwrites it with EIO at the closing
    // brace; reading EACCES below proves that the destructor puts it back.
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
    // The process id tells who ran the function, and append mode would keep both lines if parent
    // and child both ran it.
    Finally f{[p] {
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
    // A missing status becomes -1, which WIFEXITED does not take for a normal exit, so the
    // assertion fails.
    int status = Zembra::Test::wait_child(child, "the child that ran the guard").value_or(-1);
    ASSERT_TRUE(WIFEXITED(status));
  }
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "ran " + std::to_string(::getpid()) + "\n");
  ::unlink(path);
}

TEST(Finally, AtTeardownRunsNothingAndLogsItsCreatorAtTheFatalLevel) {
  char log[] = "/tmp/finally-log.XXXXXX";
  int lfd = ::mkstemp(log);
  ASSERT_GE(lfd, 0);
  ::close(lfd);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Zembra::Logger::STD_LOG_FILE = log;
    Zembra::Logger::clear_singleton_stash();
    Zembra::Debug::logger(Zembra::Logger::create({.no_load_from_cache = true}));
    int ran = 0;
    {
      Finally f{[&] { ran = 1; }};
      // Teardown begins while the guard is still alive, so the closing brace destroys it in that
      // state. Exit status 3 would tell the parent that the queue ran.
      Zembra::Destruct::begin_teardown();
    }
    ::_exit(ran == 0 ? 0 : 3);
  }
  int status = Zembra::Test::wait_child(child, "the child that ran the guard").value_or(-1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the queue ran at teardown";
  std::ifstream in(log);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string out = ss.str();
  EXPECT_NE(out.find("] die ["), std::string::npos) << out;
  EXPECT_NE(out.find("teardown"), std::string::npos) << out;
  EXPECT_NE(out.find(program_invocation_name), std::string::npos) << out;
  EXPECT_NE(out.find("created at:\nGuard\n\tat "), std::string::npos) << out;
  ::unlink(log);
}

}  // namespace
