/*
 * Checks how a command word is reduced to a program name and how a pid is turned into the path of
 * its executable. The first test is a plain table; the second starts a live process, queries it,
 * and queries it again once it has been killed and reaped.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "proc/basename.h"
#include "proc/bin.h"
#include "proc/proc_fixtures.h"

namespace {

TEST(Basename, ReducesCommandWords) {
  struct Case {
    const char* word;
    const char* expected;
  } cases[] = {
      {"/usr/sbin/sshd", "sshd"},
      {"sshd", "sshd"},
      {"", ""},
      {"/usr/sbin/sshd -D", "sshd"},
      {"perl /usr/local/bin/x", "perl"},
      {"/usr/sbin/", "sbin"},
      {"///", ""},
      {"/", ""},
      {"./relative/prog", "./relative/prog"},
      {"sshd: root@pts/0", "sshd:"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Zembra::Proc::Basename::getbasename(c.word), c.expected) << "word: " << c.word;
}

TEST(Bin, ExecutableOfLiveProcessAndRefusals) {
  ProcTest::Procs procs;
  // The process runs under a false argv[0], so the right answer cannot come from its command line.
  // Until the exec has happened the child still runs the test program's image, hence the wait. The
  // expected path is /usr/bin/sleep although /bin/sleep was started, which relies on /bin being a
  // link to /usr/bin.
  pid_t pid = procs.argv("/bin/sleep", {"renamed-sleeper", "1000"});
  ASSERT_TRUE(ProcTest::wait_until([&] {
    return Zembra::Proc::Bin::getbin(pid) == "/usr/bin/sleep";
  })) << Zembra::Proc::Bin::getbin(pid);
  EXPECT_EQ(Zembra::Proc::Bin::getbin(std::to_string(pid)), "/usr/bin/sleep");
  EXPECT_EQ(Zembra::Proc::Bin::getbin(std::string_view("")), "");
  // Anything but digits never becomes a path under /proc.
  EXPECT_EQ(Zembra::Proc::Bin::getbin(std::string_view("self")), "");
  EXPECT_EQ(Zembra::Proc::Bin::getbin(std::string_view("1/../self")), "");
  ProcTest::kill_and_reap(pid);
  EXPECT_EQ(Zembra::Proc::Bin::getbin(pid), "");
}

}  // namespace
