/*
 * Checks how files are loaded whole, in slices, as lines and into a descriptor, and how the
 * loaders differ when something goes wrong. The load_if_exists pair answers empty only for
 * absence, load raises a typed exception, and loadfile and loadfileasarrayref answer empty for a
 * directory too. Contents sized around the read chunk test the reading loop, and a FIFO with a
 * repeating timer tests its handling of interrupted reads.
 */
#include "fileutils/load_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "errors/exception.h"
#include "fileutils/read_fast.h"
#include "fileutils/scratch_dir.h"
#include "support/child_wait.h"

namespace {

namespace L = Zembra::LoadFile;
using Zembra::Exception;

class LoadFile : public Zembra::Test::ScratchDir {};

TEST_F(LoadFile, AbsentFilesAndLinks) {
  put(path("f"), "content");
  ASSERT_EQ(::symlink(path("f").c_str(), path("link").c_str()), 0);

  // The second name lies beneath a regular file, where the system reports ENOTDIR. It counts as
  // absent just the same, and load reports ENOENT for both.
  for (const std::string& missing : {path("nope"), path("f/below")}) {
    EXPECT_FALSE(L::load_if_exists(missing)) << missing;
    EXPECT_FALSE(L::load_nofollow_if_exists(missing)) << missing;
    EXPECT_FALSE(L::loadfile(missing)) << missing;
    try {
      L::load(missing);
      FAIL() << missing;
    } catch (const Exception& e) {
      EXPECT_TRUE(e.isa("Zembra::Exception::IO::FileNotFound")) << e.class_name();
      EXPECT_EQ(e.get("path"), missing);
      EXPECT_EQ(e.error_number(), ENOENT);
    }
  }
  EXPECT_EQ(L::load_if_exists(path("link")).value_or("?"), "content");
  // With nofollow a link counts as absent even though its target exists.
  EXPECT_FALSE(L::load_nofollow_if_exists(path("link")));
  EXPECT_EQ(L::load_nofollow_if_exists(path("f")).value_or("?"), "content");
}

TEST_F(LoadFile, OtherOpenAndReadErrorsRaiseNamingThePath) {
  // 300 bytes exceed the usual limit of 255 for one name, so open fails for a reason other than
  // absence and even load_if_exists must raise.
  const std::string long_name = path(std::string(300, 'x'));
  try {
    L::load_if_exists(long_name);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_TRUE(e.isa("Zembra::Exception::IO::FileOpenError")) << e.class_name();
    EXPECT_EQ(e.error_number(), ENAMETOOLONG);
    EXPECT_EQ(e.get("path"), long_name);
    EXPECT_EQ(e.get("mode"), "<");
  }
  ASSERT_EQ(::mkdir(path("d").c_str(), 0755), 0);
  try {
    // Opening a directory for reading succeeds and only read fails, with EISDIR, hence a read
    // error and not an open error.
    L::load(path("d"));
    FAIL();
  } catch (const Exception& e) {
    EXPECT_TRUE(e.isa("Zembra::Exception::IO::FileReadError")) << e.class_name();
    EXPECT_EQ(e.error_number(), EISDIR);
    EXPECT_EQ(e.get("path"), path("d"));
  }
  EXPECT_FALSE(L::loadfile(path("d")));
  EXPECT_FALSE(L::loadfileasarrayref(path("d")));
}

TEST_F(LoadFile, SizesAroundTheChunkAndSlices) {
  const size_t chunk = Zembra::LoadFile::ReadFast::kChunkSize;
  for (size_t size : {size_t{0}, size_t{1}, chunk - 1, chunk, chunk + 1, 3 * chunk + 7}) {
    std::string content(size, '\0');
    // i * 7 alone repeats every 256 bytes. The i / 251 term breaks that: byte 0 is 0 and byte 256
    // is 1793 modulo 256, which is 1, so swapped blocks are noticed.
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7 + i / 251);
    put(path("s"), content);
    auto got = L::load_if_exists(path("s"));
    ASSERT_TRUE(got) << size;
    EXPECT_TRUE(*got == content) << size << " gave " << got->size();
  }
  put(path("twelve"), "0123456789ab");
  struct Slice {
    off_t offset;
    // No length means up to the end of the file, which is different from a length of 0.
    std::optional<size_t> length;
    std::string expected;
  };
  // In the 12-byte file, offset 10 with length 5 leaves only "ab", and offset 20 lies past the end
  // and gives an empty string, not an error.
  for (const Slice& s : {Slice{10, 5, "ab"}, Slice{0, 5, "01234"}, Slice{3, std::nullopt, "3456789ab"},
                         Slice{4, 0, ""}, Slice{20, 3, ""}}) {
    EXPECT_EQ(L::load(path("twelve"), s.offset, s.length), s.expected) << s.offset;
  }
}

TEST_F(LoadFile, EmptyFileIsEmptyNotAbsentAndLinesKeepTheirEnds) {
  put(path("e"), "");
  EXPECT_EQ(L::load_if_exists(path("e")).value_or("?"), "");
  auto none = L::loadfileasarrayref(path("e"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  put(path("l"), "a\n\nb");
  // Line ends are kept, an empty line stays as "\n", and a last line without an end is still
  // returned.
  EXPECT_EQ(*L::loadfileasarrayref(path("l")), (std::vector<std::string>{"a\n", "\n", "b"}));
}

// A signal that interrupts a read is no failure: the read is repeated and
// the whole content comes back.
TEST_F(LoadFile, InterruptedReadIsRepeated) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  // The fork comes before the handler and timer are set up, so the alarms concern the reading
  // parent only.
  pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    int fd = ::open(path("fifo").c_str(), O_WRONLY);
    ::usleep(300000);  // the reader blocks in read(2) meanwhile
    ssize_t ignored = ::write(fd, "late data", 9);
    (void)ignored;
    ::_exit(0);
  }
  // Static storage lets the handler reach the counter without a capture; a lambda with captures
  // could not become a plain function pointer.
  static volatile sig_atomic_t alarms = 0;
  struct sigaction sa {}, old {};
  sa.sa_handler = [](int) { alarms = alarms + 1; };
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: read(2) fails with EINTR
  ASSERT_EQ(::sigaction(SIGALRM, &sa, &old), 0);
  // The first alarm comes after 50 ms and then one every 50 ms, so several fall within the 300 ms
  // that the writer waits.
  struct itimerval tv {{0, 50000}, {0, 50000}};
  ::setitimer(ITIMER_REAL, &tv, nullptr);
  std::optional<std::string> got;
  EXPECT_NO_THROW(got = L::load(path("fifo")));
  // A zero value stops the timer. That must happen before the old handler returns, since a late
  // SIGALRM under the default action would end the process.
  struct itimerval off {};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &old, nullptr);
  Zembra::Test::wait_child(writer, "the writer");
  // Shows that signals did arrive; otherwise the content check would pass without testing
  // interruption.
  EXPECT_GT(alarms, 0);
  EXPECT_EQ(got.value_or("?"), "late data");
}

TEST_F(LoadFile, SlurpfileCopiesToADescriptor) {
  put(path("f"), "to the pipe");
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // The 11 bytes fit into the pipe's buffer, so the copy finishes before anyone reads.
  L::slurpfile(p[1], path("f"));
  L::slurpfile(p[1], path("missing"));
  ::close(p[1]);
  char buf[64] = {};
  // The write end is already closed, so an empty pipe gives 0 here instead of blocking.
  ssize_t n = ::read(p[0], buf, sizeof buf);
  ::close(p[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "to the pipe");
}

}  // namespace
