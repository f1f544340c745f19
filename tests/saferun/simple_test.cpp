#include "saferun/simple.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "errors/exception.h"
#include "saferun/child_status.h"
#include "saferun/errors.h"
#include "saferun/in_flight.h"
#include "support/child_wait.h"

namespace Zembra::SafeRun {
namespace {

const std::vector<std::string> kBoth = {"/bin/sh", "-c", "echo one; echo two >&2; echo three"};

TEST(SafeRunSimple, StreamHandlingPerFunction) {
  struct Case {
    const char* name;
    std::optional<std::string> (*fn)(const std::vector<std::string>&);
    std::string expected;
  } cases[] = {
      {"saferun", Simple::saferun, "one\nthree\n"},
      {"saferunnoerror", Simple::saferunnoerror, "one\nthree\n"},
      {"saferunonlyerrors", Simple::saferunonlyerrors, "two\n"},
      {"saferunallerrors", Simple::saferunallerrors, "one\ntwo\nthree\n"},
      {"Errors::saferunallerrors", Errors::saferunallerrors, "one\ntwo\nthree\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.fn(kBoth).value_or("<unset>"), c.expected);
    EXPECT_EQ(last_child_status(), 0);
  }
  EXPECT_EQ(Simple::saferun({"/bin/sh", "-c", "echo x; exit 1"}).value_or(""), "x\n");
  EXPECT_EQ(last_child_status(), 256);
  EXPECT_EQ(Simple::saferun({"sh", "-c", "exit 127"}).value_or("<unset>"), "");
  EXPECT_EQ(last_child_status(), 127 << 8);
}

TEST(SafeRunSimple, LinesDropTrailingEmptyOnes) {
  EXPECT_EQ(Errors::saferunallerrors_lines({"/usr/bin/printf", "a\\nb\\n\\n"}),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Errors::_split_lines(std::string("x\n\ny")), (std::vector<std::string>{"x", "", "y"}));
  EXPECT_TRUE(Errors::saferunnoerror_lines({"/nonexistent"}).empty());
}

TEST(SafeRunSimple, ProgramsThatAreNotRun) {
  EXPECT_FALSE(Simple::saferun({"/nonexistent/program", "arg"}));
  EXPECT_EQ(last_child_status(), -1);
  EXPECT_FALSE(Simple::saferun({"no-such-program-anywhere"}));
  EXPECT_EQ(last_child_status(), -1);
  // One element with shell characters is refused before anything else.
  EXPECT_THROW(Simple::saferun({"/bin/echo hi; rm -rf /"}), Exception);
}

TEST(SafeRunSimple, PathBeforeASpaceIsTheOneTested) {
  // "/tmp/dir/tool extra" does not exist; "/tmp/dir/tool" is tested.  The
  // element is still run as one whole name, so the start itself fails.
  ::mkdir("/tmp/simple-dir", 0755);
  ::unlink("/tmp/simple-dir/tool");
  EXPECT_FALSE(Simple::saferun({"/tmp/simple-dir/tool extra", "x"}));
  EXPECT_EQ(last_child_status(), -1);
  FILE* f = ::fopen("/tmp/simple-dir/tool", "w");
  ASSERT_TRUE(f);
  ::fputs("#!/bin/sh\necho ran\n", f);
  ::fclose(f);
  ::chmod("/tmp/simple-dir/tool", 0755);
  EXPECT_EQ(Simple::saferun({"/tmp/simple-dir/tool"}).value_or(""), "ran\n");
  ::chmod("/tmp/simple-dir/tool", 0644);
  EXPECT_FALSE(Simple::saferun({"/tmp/simple-dir/tool"}));
}

TEST(SafeRunSimple, ChildEnvironmentLosesLoaderVariables) {
  ::setenv("LD_PRELOAD", "", 1);
  ::setenv("SIMPLE_KEPT", "1", 1);
  auto out = Simple::saferun({"/usr/bin/env"}).value_or("");
  EXPECT_EQ(out.find("LD_PRELOAD="), std::string::npos);
  EXPECT_NE(out.find("SIMPLE_KEPT=1"), std::string::npos);
  ::unsetenv("LD_PRELOAD");
  ::unsetenv("SIMPLE_KEPT");
}

using Zembra::Test::process_ended;

void end_in_flight_and_exit(int sig) {
  InFlight::end_all_from_signal_handler(2);
  ::_exit(128 + sig);
}

// A command ended by a signal while it runs a short program ends that
// program before it goes: the program is in flight from its start until it
// is reaped.
TEST(SafeRunSimple, ACommandEndedBySignalEndsTheProgramItRuns) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(::strsignal(sig));
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    pid_t worker = ::fork();
    ASSERT_GE(worker, 0);
    if (worker == 0) {
      ::alarm(30);
      struct sigaction sa {};
      sa.sa_handler = end_in_flight_and_exit;
      ::sigemptyset(&sa.sa_mask);
      ::sigaction(sig, &sa, nullptr);
      // The program inherits standard error, where it tells its pid.
      ::dup2(p[1], 2);
      Simple::saferun({"/bin/sh", "-c", "echo $$ >&2; exec sleep 300"});
      ::_exit(99);
    }
    ::close(p[1]);
    std::string text;
    const double deadline = Zembra::Test::monotonic_now() + 10;
    while (text.find('\n') == std::string::npos && Zembra::Test::monotonic_now() < deadline) {
      pollfd pf{p[0], POLLIN, 0};
      if (::poll(&pf, 1, 100) <= 0) continue;
      char buf[64];
      ssize_t n = ::read(p[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    ::close(p[0]);
    const pid_t pid = text.find('\n') == std::string::npos ? 0 : static_cast<pid_t>(std::atol(text.c_str()));
    if (pid <= 0) {
      Zembra::Test::kill_and_reap(worker);
      ADD_FAILURE() << "the program told no pid: " << text;
      continue;
    }
    ::kill(worker, sig);
    std::optional<int> st = Zembra::Test::wait_child(worker, "the worker", 10);
    if (st) {
      EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 128 + sig) << *st;
    }
    bool ended = false;
    for (int i = 0; i < 500 && !ended; ++i) {
      ended = process_ended(pid);
      if (!ended) ::usleep(10000);
    }
    EXPECT_TRUE(ended) << "the program outlived the command: " << text;
    if (!ended) ::kill(pid, SIGKILL);
  }
}

}  // namespace
}  // namespace Zembra::SafeRun
