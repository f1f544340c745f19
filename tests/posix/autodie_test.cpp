#include "posix/autodie.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "errors/exception.h"

namespace {

namespace A = Zembra::Autodie;
using Zembra::Exception;

class AutodieTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/autodie.XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir_ = t;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)!::system(cmd.c_str());
  }
  std::string dir_;
};

// Runs `f`, expects the kind, and checks that errno came back unchanged.
template <typename F>
Exception expect_raise(F f, const char* kind) {
  errno = EDOM;
  try {
    f();
  } catch (const Exception& e) {
    EXPECT_EQ(errno, EDOM) << kind;
    EXPECT_TRUE(e.isa(std::string("Zembra::Exception::") + kind)) << e.class_name();
    return e;
  }
  ADD_FAILURE() << "nothing raised, expected " << kind;
  return Exception::create("Timeout");
}

TEST_F(AutodieTest, ExistsTellsMissingFromBrokenPaths) {
  std::string file = dir_ + "/file";
  { std::ofstream(file) << "x"; }
  std::string dangling = dir_ + "/dangling";
  ASSERT_EQ(::symlink((dir_ + "/nowhere").c_str(), dangling.c_str()), 0);
  errno = EDOM;
  EXPECT_EQ(A::exists(file), 1);
  EXPECT_EQ(A::exists(dir_ + "/missing"), 0);
  EXPECT_EQ(A::exists(dangling), 0);
  EXPECT_EQ(A::exists_nofollow(dangling), 1);
  EXPECT_EQ(errno, EDOM);
  Exception e = expect_raise([&] { A::exists(file + "/below"); }, "IO::StatError");
  EXPECT_EQ(e.error_number(), ENOTDIR);
  EXPECT_EQ(e.get("path"), file + "/below");
}

// The empty path is a path that is not found, for the test and the open.
TEST_F(AutodieTest, TheEmptyPathIsNotFound) {
  errno = EDOM;
  EXPECT_EQ(A::exists(""), 0);
  EXPECT_EQ(A::exists_nofollow(""), 0);
  EXPECT_EQ(errno, EDOM);
  for (const char* mode : {"<", ">>"}) {
    Exception e = expect_raise([&] { A::open("", mode); }, "IO::FileOpenError");
    EXPECT_EQ(e.error_number(), ENOENT);
    EXPECT_EQ(e.get("path"), "");
    EXPECT_EQ(e.get("mode"), mode);
  }
  // A NUL inside a path would cut it short: refused.
  expect_raise([&] { A::exists(std::string("/etc\0/passwd", 12)); }, "InvalidParameter");
}

TEST_F(AutodieTest, OpenFailuresCarryModePathErrorAndAttributes) {
  Exception e = expect_raise([&] { A::open(dir_ + "/missing", "<"); }, "IO::FileOpenError");
  EXPECT_EQ(e.error_number(), ENOENT);
  EXPECT_EQ(e.get("mode"), "<");
  EXPECT_EQ(e.get("path"), dir_ + "/missing");
  EXPECT_EQ(e.get("immutable"), "0");
  EXPECT_EQ(e.get("append_only"), "0");
  int fd = A::open(dir_ + "/new", ">", 0640);
  EXPECT_GE(fd, 0);
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  ::close(fd);
  for (const char* bad : {"", "-|", "|-", "rw"}) {
    Exception b = expect_raise([&] { A::open(dir_ + "/new", bad); }, "InvalidParameter");
    EXPECT_EQ(b.get("value"), bad);
  }
}

TEST_F(AutodieTest, AFailedPrintIsJudgedByTheWriteNotByErrno) {
  int fd = A::open(dir_ + "/out", ">");
  errno = EPERM;  // a stale errno must not turn a good print into a failure
  EXPECT_TRUE(A::print(fd, {"abc", "", "de"}));
  EXPECT_EQ(errno, EPERM);
  ::close(fd);
  std::ifstream in(dir_ + "/out");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "abcde");

  int ro = ::open("/dev/null", O_RDONLY);
  Exception e = expect_raise([&] { A::print(ro, {"abc", "defg"}); }, "IO::WriteError");
  EXPECT_EQ(e.get("length"), "7");
  EXPECT_EQ(e.error_number(), EBADF);
  ::close(ro);
}

TEST_F(AutodieTest, SyswriteReportsTheBytesAskedFor) {
  int ro = ::open("/dev/null", O_RDONLY);
  struct {
    std::optional<size_t> length;
    long offset;
    const char* reported;
  } cases[] = {{4, 3, "3"}, {std::nullopt, -2, "2"}, {2, 0, "2"}, {std::nullopt, 0, "6"}};
  for (auto& c : cases) {
    Exception e = expect_raise([&] { A::syswrite_sigguard(ro, "abcdef", c.length, c.offset); }, "IO::WriteError");
    EXPECT_EQ(e.get("length"), c.reported);
  }
  Exception out = expect_raise([&] { A::syswrite(ro, "abc", std::nullopt, 4); }, "InvalidParameter");
  EXPECT_EQ(out.get("value"), "4");
  ::close(ro);

  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_EQ(A::syswrite_sigguard(p[1], "abcdef", 4, 1), 4u);
  char buf[8] = {};
  EXPECT_EQ(A::sysread_sigguard(p[0], buf, sizeof buf), 4u);
  EXPECT_EQ(std::string(buf), "bcde");
  ::close(p[0]);
  ::close(p[1]);
}

void on_alarm(int) {}

TEST_F(AutodieTest, AnInterruptedSyswriteRaisesWhileTheGuardedOneRepeats) {
  // A full socket blocks the write until the alarm interrupts it.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  int small = 4096;
  ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::fcntl(sv[1], F_SETFL, O_NONBLOCK);
  std::string chunk(65536, 'x');
  while (::write(sv[1], chunk.data(), chunk.size()) > 0) {
  }
  ::fcntl(sv[1], F_SETFL, 0);
  struct sigaction sa {}, old {};
  sa.sa_handler = on_alarm;
  ::sigaction(SIGALRM, &sa, &old);
  struct itimerval tv {};
  tv.it_value.tv_usec = 100000;
  ::setitimer(ITIMER_REAL, &tv, nullptr);
  Exception e = expect_raise([&] { A::syswrite(sv[1], chunk); }, "IO::WriteError");
  EXPECT_EQ(e.error_number(), EINTR);
  EXPECT_FALSE(A::_SYSWRITE_FAIL_EINTR);
  ::alarm(0);
  ::sigaction(SIGALRM, &old, nullptr);
  ::close(sv[0]);
  ::close(sv[1]);
}

TEST_F(AutodieTest, RenameSeekTruncateFcntlLinkAndUnlinkRaiseTheirKinds) {
  Exception r = expect_raise([&] { A::rename(dir_ + "/a", dir_ + "/b"); }, "IO::RenameError");
  EXPECT_EQ(r.get("oldpath"), dir_ + "/a");
  EXPECT_EQ(r.get("newpath"), dir_ + "/b");
  Exception s = expect_raise([&] { A::seek(-1, 10, SEEK_SET); }, "IO::FileSeekError");
  EXPECT_EQ(s.get("position"), "10");
  EXPECT_EQ(s.get("whence"), "0");
  Exception t = expect_raise([&] { A::truncate(-1, 5); }, "IO::FileTruncateError");
  EXPECT_EQ(t.get("length"), "5");
  expect_raise([&] { A::fcntl(-1, F_GETFD); }, "IO::FcntlError");

  std::string a = dir_ + "/a";
  { std::ofstream(a) << "x"; }
  A::link(a, dir_ + "/hard");
  Exception l = expect_raise([&] { A::link(a, dir_ + "/hard"); }, "SystemCall");
  EXPECT_EQ(l.error_number(), EEXIST);
  A::unlink_if_exists(dir_ + "/hard");
  A::unlink_if_exists(dir_ + "/hard");  // already gone: fine
  Exception u = expect_raise([&] { A::unlink_if_exists(dir_); }, "SystemCall");
  EXPECT_EQ(u.get("path"), dir_);
}

}  // namespace
