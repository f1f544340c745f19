#include "saferun/read_multiple_fh.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "errors/exception.h"
#include "saferun/fd_io.h"
#include "support/child_wait.h"

namespace Zembra {
namespace {

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    r = p[0];
    w = p[1];
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  void write(const std::string& s) { ASSERT_EQ(::write(w, s.data(), s.size()), (ssize_t)s.size()); }
  void close_writer() {
    ::close(w);
    w = -1;
  }
};

TEST(ReadMultipleFH, ShortestWaitRule) {
  using R = ReadMultipleFH;
  EXPECT_EQ(R::_get_shortest_timeout(std::nullopt, 0), std::nullopt);
  EXPECT_EQ(R::_get_shortest_timeout(0.0, 0), std::nullopt);
  EXPECT_EQ(R::_get_shortest_timeout(std::nullopt, 5), 5);
  EXPECT_EQ(R::_get_shortest_timeout(3.0, 0), 3);
  EXPECT_EQ(R::_get_shortest_timeout(3.0, 5), 3);
  EXPECT_EQ(R::_get_shortest_timeout(5.0, 5), 5);
  EXPECT_EQ(R::_get_shortest_timeout(9.0, 5), 5);
}

TEST(ReadMultipleFH, WriterThatClosesAtOnceFinishesEmpty) {
  Pipe p;
  p.close_writer();
  ReadMultipleFH r({.filehandles = {{p.r, {}}}});
  EXPECT_EQ(r.did_finish(), 1);
  EXPECT_EQ(r.timed_out(), 0);
  ASSERT_TRUE(r.get_buffer(p.r));
  EXPECT_EQ(*r.get_buffer(p.r), "");
}

// A silent writer is stopped by the overall time-out, or by the read
// time-out counted from the last data; each reports its configured value.
TEST(ReadMultipleFH, TimeOutsReportTheirConfiguredValue) {
  {
    Pipe p;
    double t0 = SafeRun::FdIo::monotonic_now();
    ReadMultipleFH r({.filehandles = {{p.r, {}}}, .timeout = 0.3});
    double took = SafeRun::FdIo::monotonic_now() - t0;
    EXPECT_EQ(r.did_finish(), 0);
    EXPECT_EQ(r.timed_out(), 0.3);
    EXPECT_GE(took, 0.29);
  }
  {
    Pipe p;
    std::thread writer([&] {
      p.write("a");
      ::usleep(100000);
      p.write("b");
    });
    ReadMultipleFH r({.filehandles = {{p.r, {}}}, .timeout = 600, .read_timeout = 0.4});
    writer.join();
    EXPECT_EQ(r.timed_out(), 0.4);
    EXPECT_EQ(*r.get_buffer(p.r), "ab");
  }
  {
    // Read time-out longer than the overall time left: the last wait is
    // the time left and its expiry reports the overall time-out.
    Pipe p;
    ReadMultipleFH r({.filehandles = {{p.r, {}}}, .timeout = 0.2, .read_timeout = 5});
    EXPECT_EQ(r.timed_out(), 0.2);
  }
}

TEST(ReadMultipleFH, TargetsAppendPassThroughAndDeduplicate) {
  struct Collect : SafeRun::Sink {
    std::string got;
    void write(std::string_view d) override { got.append(d); }
  } sink;
  Pipe a, b, c;
  std::string existing = "old:";
  a.write("text");
  a.close_writer();
  std::string big(300000, 'z');
  std::thread t([&] {
    b.write(big);
    b.close_writer();
  });
  c.write("once");
  c.close_writer();
  ReadMultipleFH r({.filehandles = {{a.r, &existing}, {b.r, &sink}, {c.r, {}}, {c.r, {}}}});
  t.join();
  EXPECT_EQ(r.did_finish(), 1);
  EXPECT_EQ(r.get_buffer(a.r), &existing);
  EXPECT_EQ(existing, "old:text");
  EXPECT_EQ(r.get_buffer(b.r), nullptr);
  EXPECT_EQ(sink.got, big);
  EXPECT_EQ(*r.get_buffer(c.r), "once");
}

TEST(ReadMultipleFH, ReadErrorIsThrownNotRetried) {
  // A descriptor open for writing only: read fails with EBADF at once.
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  double t0 = SafeRun::FdIo::monotonic_now();
  EXPECT_THROW(ReadMultipleFH({.filehandles = {{fd, {}}}, .timeout = 5}), Exception);
  EXPECT_LT(SafeRun::FdIo::monotonic_now() - t0, 2);
  ::close(fd);
}

TEST(ReadMultipleFH, FeedsInputWhileReading) {
  // Another process copies its input to its output: unless the reader
  // writes and reads at once, 1 MiB each way deadlocks on full pipes.
  Pipe to, from;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(to.r, 0);
    ::dup2(from.w, 1);
    ::execl("/bin/cat", "cat", nullptr);
    ::_exit(127);
  }
  ::close(to.r);
  to.r = -1;
  ::close(from.w);
  from.w = -1;
  std::string input(1 << 20, 'q');
  int wfd = to.w;
  to.w = -1;  // the reader owns it
  ReadMultipleFH r({.filehandles = {{from.r, {}}},
                    .timeout = 30,
                    .feed = ReadMultipleFH::Feed{wfd, input, nullptr}});
  Zembra::Test::wait_child(pid, "the child that fed the reader");
  EXPECT_EQ(r.did_finish(), 1);
  EXPECT_EQ(r.get_buffer(from.r)->size(), input.size());
}

}  // namespace
}  // namespace Zembra
