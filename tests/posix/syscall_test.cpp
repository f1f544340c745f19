/*
 * Checks system calls made by name: the name table, refusal of unknown names, and the results and
 * errors of real calls. Successful and failed calls alike must leave the caller's errno as it was,
 * so the tests plant a value first and look for it afterwards. A failure's own error number
 * travels in the exception.
 */
#include "posix/syscall.h"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "errors/exception.h"

namespace {

namespace S = Zembra::Syscall;

TEST(Syscall, TheTableHoldsTheEighteenNamesWithTheirNumbers) {
  EXPECT_EQ(S::NAME_TO_NUMBER().size(), 18u);
  // These are the x86-64 numbers; other architectures number their calls differently.
  EXPECT_EQ(S::name_to_number("setsid"), 112);
  EXPECT_EQ(S::name_to_number("inotify_init1"), 294);
  EXPECT_EQ(S::name_to_number("write"), 1);
}

TEST(Syscall, AnUnknownNameIsRefusedWithoutACall) {
  // The trailing blank in the last name shows that names are matched exactly, without trimming.
  for (const char* bad : {"fork", "", "setsid "}) {
    try {
      S::syscall(bad);
      FAIL() << bad;
    } catch (const Zembra::Exception& e) {
      EXPECT_TRUE(e.isa("Zembra::Exception::InvalidParameter"));
      EXPECT_EQ(e.get("name"), bad);
      EXPECT_NE(e.to_string().find(std::string("“") + bad + "”"), std::string::npos);
    }
  }
}

TEST(Syscall, BuffersAreFilledAndErrnoIsKept) {
  char buf[16];
  // Filled with 0xff so that a buffer the call never wrote to would not pass for a real limit.
  std::memset(buf, 0xff, sizeof buf);
  errno = EACCES;
  EXPECT_EQ(S::syscall("getrlimit", {RLIMIT_NOFILE, buf}), 0);
  EXPECT_EQ(errno, EACCES);
  struct rlimit rl {};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  EXPECT_EQ(std::memcmp(buf, &rl, sizeof rl), 0);
  // getsid with no arguments: the caller's own session (pid 0).
  EXPECT_EQ(S::syscall("getsid", {0}), ::getsid(0));
  const char text[] = "";
  EXPECT_EQ(S::syscall("write", {1, text, 0}), 0);
}

TEST(Syscall, AFailedCallRaisesWithNameErrorAndArguments) {
  errno = ENOENT;
  try {
    S::syscall("fcntl", {-1, 1});  // F_GETFD on a bad descriptor
    FAIL();
  } catch (const Zembra::Exception& e) {
    EXPECT_TRUE(e.isa("Zembra::Exception::SystemCall"));
    EXPECT_EQ(e.get("name"), "fcntl");
    EXPECT_EQ(e.error_number(), EBADF);
    EXPECT_EQ(e.get("arguments"), "-1, 1");
  }
  EXPECT_EQ(errno, ENOENT);
  // setsid in a process that already leads a group: EPERM.
  if (::getpgrp() == ::getpid()) {
    try {
      // Tried only when this process leads its group. Otherwise setsid would succeed and move the
      // test program into a new session.
      S::syscall("setsid");
      FAIL();
    } catch (const Zembra::Exception& e) {
      EXPECT_EQ(e.error_number(), EPERM);
      EXPECT_EQ(e.get("arguments"), "");
    }
  }
}

}  // namespace
