/*
 * Checks the small descriptor and stream helpers, then the timed write_all, against real kernel
 * objects such as pipes and /dev/null. Pipe owns both ends of a pipe, and high moves an end above
 * the range that select can handle. The write_all tests chain these: make a pipe, move its write
 * end up, switch it to non-blocking, then write more than the pipe holds. Closing order matters,
 * because a reader sees end of file only once the last write descriptor is gone.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "errors/exception.h"
#include "fileutils/fhutils_autoflush.h"
#include "fileutils/fhutils_blocking.h"
#include "fileutils/fhutils_os.h"
#include "fileutils/fhutils_tiny.h"
#include "fileutils/io_flush.h"

namespace {

using Zembra::Exception;
using Zembra::FileUtils::Fd;
namespace Tiny = Zembra::FHUtils::Tiny;
namespace Blocking = Zembra::FHUtils::Blocking;
using Zembra::IO::Flush::write_all;

struct Pipe {
  Fd r, w;
  Pipe() {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    r.reset(p[0]);
    w.reset(p[1]);
  }
};

// Moves a descriptor above 1023, where select(2) cannot reach.
Fd high(Fd fd) {
  // The soft limit must exceed 1500 or F_DUPFD_CLOEXEC fails with EINVAL. A soft limit of 1024
  // becomes 4096, or the hard limit if that is lower. The new limit stays in force for the rest of
  // the process.
  struct rlimit lim {};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 2048) {
    lim.rlim_cur = std::min<rlim_t>(4096, lim.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 1500);
  EXPECT_GE(moved, 1500);
  return Fd(moved);
}

TEST(Handles, SmallQuestions) {
  Fd a(::open("/dev/null", O_RDONLY));
  Fd b(::open("/dev/null", O_RDONLY));
  EXPECT_EQ(Tiny::are_same(a, a), 1);
  EXPECT_EQ(Tiny::are_same(a, b), 0);
  // The dup gives the stream a descriptor of its own, so fclose(one) does not close the one that a
  // holds.
  FILE* one = ::fdopen(::dup(a.get()), "r");
  FILE* on_zero = ::fdopen(0, "r");
  EXPECT_EQ(Tiny::are_same(one, one), 1);
  EXPECT_EQ(Tiny::are_same(stdin, on_zero), 0) << "two handles on descriptor 0 are not the same";
  FILE* twin = ::fdopen(::fileno(one), "r");
  EXPECT_EQ(Tiny::are_same(one, twin), 1);
  std::fclose(one);

  EXPECT_EQ(Tiny::to_bitmask({}), "");
  // Bit n lands in byte n / 8 at position n % 8: 0 sets 0x01 in the first byte and 9 sets 0x02 in
  // the second.
  EXPECT_EQ(Tiny::to_bitmask({0, 9}), std::string("\x01\x02", 2));
  EXPECT_EQ(Tiny::is_a(a), 1);
  EXPECT_EQ(Tiny::is_a(std::string("/etc/passwd")), 0);

  EXPECT_TRUE(Zembra::FHUtils::OS::is_os_filehandle(a.get()));
  EXPECT_FALSE(Zembra::FHUtils::OS::is_os_filehandle(-1));
  char mem[8];
  // A memory stream has no descriptor behind it, so an open FILE* alone is not enough to count as
  // an OS handle.
  FILE* in_memory = ::fmemopen(mem, sizeof mem, "w");
  EXPECT_FALSE(Zembra::FHUtils::OS::is_os_filehandle(in_memory));
  EXPECT_TRUE(Zembra::FHUtils::OS::is_os_filehandle(stdout));
  std::fclose(in_memory);

  Pipe p;
  FILE* out = ::fdopen(::dup(p.w.get()), "w");
  Zembra::FHUtils::Autoflush::enable(out);
  std::fputs("now", out);
  char buf[8] = {};
  // stdio buffers output to a pipe, and p.w is still open, so a missing flush would show as a read
  // that hangs, not as a wrong count.
  EXPECT_EQ(::read(p.r.get(), buf, sizeof buf), 3) << "autoflush must write at once";
  std::fclose(out);
}

TEST(Handles, BlockingModeSwitches) {
  Pipe p;
  EXPECT_EQ(Blocking::is_set_to_block(p.w.get()), 1);
  EXPECT_EQ(Blocking::set_non_blocking(p.w.get()), 1);
  EXPECT_EQ(Blocking::is_set_to_block(p.w.get()), 0);
  EXPECT_EQ(Blocking::set_blocking(p.w.get()), 1);
  EXPECT_EQ(Blocking::is_set_to_block(p.w.get()), 1);
  // The failing call on -1 would leave EBADF behind; finding ENOSPC afterwards shows that errno is
  // restored even when the helper throws.
  errno = ENOSPC;
  EXPECT_THROW(Blocking::set_non_blocking(-1), Exception);
  EXPECT_EQ(errno, ENOSPC);
}

// A slow reader gets everything, through descriptors above 1023.
TEST(Handles, WriteAllWaitsForASlowReaderOnAHighDescriptor) {
  Pipe p;
  Fd w = high(std::move(p.w));
  Blocking::set_non_blocking(w.get());
  std::string data(1 << 20, '\0');
  // The period of 251 does not divide the 4096-byte buffer, so a lost or repeated block shifts the
  // pattern and the final comparison notices.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(p.r.get(), buf, sizeof buf)) > 0) {
      got.append(buf, static_cast<size_t>(n));
      // Pausing now and then keeps the pipe full, so the non-blocking writer meets EAGAIN and has
      // to wait for room.
      if (got.size() % (64 * 4096) == 0) ::usleep(2000);
    }
  });
  write_all(w.get(), 5.0, data);
  // The reader leaves its loop only at end of file, so the write end must close before the join or
  // the join never returns.
  w.reset();
  reader.join();
  EXPECT_TRUE(got == data) << got.size();
}

TEST(Handles, WriteAllTimesOutAndReportsABrokenPipe) {
  {
    Pipe p;
    Fd w = high(std::move(p.w));
    Blocking::set_non_blocking(w.get());
    try {
      // The read end stays open but nobody reads, so the pipe fills and the 0.2 second limit ends
      // the wait instead of EPIPE.
      write_all(w.get(), 0.2, std::string(1 << 20, 'x'));
      FAIL() << "no reader, yet it wrote everything";
    } catch (const Exception& e) {
      EXPECT_TRUE(e.isa("Zembra::Exception::Timeout")) << e.to_string();
    }
  }
  Pipe p;
  p.r.reset();
  // The default action of SIGPIPE would kill the test process before write could return EPIPE.
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old);
  try {
    write_all(p.w.get(), 1.0, "twelve bytes");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_TRUE(e.isa("Zembra::Exception::IO::WriteError")) << e.class_name();
    EXPECT_EQ(e.error_number(), EPIPE);
    EXPECT_EQ(e.get("length"), "12");
  }
  ::sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace
