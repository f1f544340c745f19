#include "saferun/object.h"

#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <sstream>

#include "data/json.h"
#include "saferun/fd_io.h"
#include "saferun/fork_sync.h"
#include "saferun/in_flight.h"
#include "saferun/fixture.h"
#include "support/child_wait.h"
#include <fmt/format.h>

namespace Zembra::SafeRun {
namespace {

using Test::child;

Options opts(std::vector<std::string> args) {
  Options o;
  o.program = child();
  o.args = std::move(args);
  return o;
}

void expect_no_zombies() {
  int st;
  EXPECT_EQ(::waitpid(-1, &st, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(SafeRunObject, CapturesBothStreamsSeparately) {
  Object r({.program = "/bin/sh", .args = {"-c", "echo out; echo err >&2; exit 3"}});
  EXPECT_EQ(r.stdout(), "out\n");
  EXPECT_EQ(r.stderr(), "err\n");
  EXPECT_EQ(r.CHILD_ERROR(), 768);
  EXPECT_EQ(r.exec_failed(), 0);
  EXPECT_EQ(*r.autopsy(), fmt::format("“/bin/sh -c echo out; echo err >&2; exit 3” (pid {}) exited with code 3.", *r.child_pid()));
  auto e = r.to_exception();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), "ProcessFailed::Error");
  EXPECT_EQ(e->get("stdout"), "out\n");
  EXPECT_THROW(Object::new_or_die({.program = "/bin/false"}), Exception);
  expect_no_zombies();
}

TEST(SafeRunObject, TwoMebibytesInterleavedOnBothStreamsArriveWhole) {
  const long n = 2 << 20;
  Object r(opts({"both", std::to_string(n)}));
  EXPECT_EQ(r.CHILD_ERROR(), 0);
  ASSERT_EQ(r.stdout().size(), static_cast<size_t>(n));
  ASSERT_EQ(r.stderr().size(), static_cast<size_t>(n));
  EXPECT_EQ(r.stdout().find('e'), std::string::npos);
  EXPECT_EQ(r.stderr().find('o'), std::string::npos);
}

TEST(SafeRunObject, NoDeadlockWhileInputIsStillBeingWritten) {
  // The child writes 1 MiB before it reads any of its 2 MiB of input.
  std::string input(2 << 20, 'i');
  Object r({.program = child(), .args = {"output-then-read", std::to_string(1 << 20)},
            .stdin_ = &input, .timeout = 60});
  EXPECT_FALSE(r.timed_out());
  EXPECT_EQ(r.stdout().size(), static_cast<size_t>(1 << 20));
  EXPECT_EQ(r.stderr(), std::to_string(input.size()) + "\n");
}

TEST(SafeRunObject, EveryKindOfStandardInput) {
  std::string text = "line one\nline two";
  std::istringstream stream(std::string(300000, 's'));
  int fd = ::open("/etc/hostname", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string host;
  {
    char b[256];
    ssize_t n = ::pread(fd, b, sizeof b, 0);
    host.assign(b, n > 0 ? n : 0);
  }
  struct Case {
    const char* name;
    Input in;
    std::string expected;
  };
  Case cases[] = {
      {"nothing", {}, ""},
      {"empty text", std::string(), ""},
      {"text", text, text},
      {"text reference", &text, text},
      {"stream", &stream, std::string(300000, 's')},
      {"descriptor", Descriptor{fd}, host},
      {"code", InputCode{[](int w) { FdIo::write_all(w, "from code"); }}, "from code"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Object r({.program = child(), .args = {"cat"}, .stdin_ = c.in, .timeout = 30});
    EXPECT_EQ(r.stdout(), c.expected);
  }
  // The caller's descriptor is left open.
  EXPECT_GE(::fcntl(fd, F_GETFD), 0);
  ::close(fd);
}

TEST(SafeRunObject, InputThatTheChildDoesNotReadIsNoError) {
  std::string input(4 << 20, 'x');
  Object r({.program = "/bin/true", .stdin_ = &input});
  EXPECT_EQ(r.CHILD_ERROR(), 0);
}

TEST(SafeRunObject, MergedAndPassedThroughStreams) {
  struct Collect : Sink {
    std::string got;
    void write(std::string_view d) override { got.append(d); }
  } sink;
  Object r({.program = "/bin/sh", .args = {"-c", "echo a; echo b >&2; echo c"},
            .stdout_ = &sink, .stderr_ = &sink});
  EXPECT_EQ(sink.got, "a\nb\nc\n");
  EXPECT_THROW(r.stdout(), Exception);
  EXPECT_THROW(r.stderr(), Exception);

  // Both streams to one descriptor: the child writes there itself.
  char path[] = "/tmp/saferun-merge-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  Object m({.program = "/bin/sh", .args = {"-c", "echo a; echo b >&2"},
            .stdout_ = Descriptor{fd}, .stderr_ = Descriptor{fd}});
  char b[64] = {};
  EXPECT_EQ(::pread(fd, b, sizeof b, 0), 4);
  EXPECT_STREQ(b, "a\nb\n");
  EXPECT_THROW(m.stdout(), Exception);
  ::close(fd);
  ::unlink(path);
}

TEST(SafeRunObject, OutputOntoOurOwnStandardErrorDoesNotClobberCapturedErrors) {
  // Our descriptor 2 given as the child's standard output, its standard
  // error captured: each lands where it belongs.
  char path[] = "/tmp/saferun-fd2-XXXXXX";
  int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  int saved2 = ::dup(2);
  ::dup2(file, 2);
  Object r({.program = "/bin/sh", .args = {"-c", "echo to-out; echo to-err >&2"},
            .stdout_ = Descriptor{2}});
  ::dup2(saved2, 2);
  ::close(saved2);
  char b[64] = {};
  ::pread(file, b, sizeof b, 0);
  EXPECT_STREQ(b, "to-out\n");
  EXPECT_EQ(r.stderr(), "to-err\n");
  ::close(file);
  ::unlink(path);
}

// Runs `body` in a child of ours that an alarm ends after `limit` seconds,
// so that a time-out that does not hold fails the test instead of hanging
// the run.
Data::Value::Array within(unsigned limit, ForkSync::Code body) {
  ForkSync f([&] {
    ::alarm(limit);
    return body();
  });
  EXPECT_EQ(f.had_error(), 0) << f.exception() << f.retrieve_error();
  return f.return_values();
}

struct TimeoutCase {
  const char* name;
  std::string program;
  std::vector<std::string> args;
  double timeout, read_timeout, expected;
  int signal;  // the signal that ended the run
};

void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }

class SafeRunTimeout : public ::testing::TestWithParam<TimeoutCase> {};

// The pids a shape reports on its standard error, one a line.
std::vector<pid_t> reported_pids(const std::string& text) {
  std::vector<pid_t> pids;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
      pids.push_back(static_cast<pid_t>(std::stol(line)));
  return pids;
}

// A time-out stops the whole run: the child with everything it started,
// by TERM, then KILL after SAFEKILL_TIMEOUT, and the child is reaped.  The
// run happens in a child of ours that is the subreaper of everything it
// starts, so each process of the run that outlived it is still its child
// afterwards: none may be left.  A timed-out run is no success, also when
// its child had exited 0 itself.
TEST_P(SafeRunTimeout, LeavesNoProcessOfTheRun) {
  const auto& c = GetParam();
  auto v = within(30, [&c] {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    Options o;
    o.program = c.program;
    o.args = c.args;
    o.timeout = c.timeout;
    o.read_timeout = c.read_timeout;
    double t0 = FdIo::monotonic_now();
    Object r(std::move(o));
    double took = FdIo::monotonic_now() - t0;
    auto e = r.to_exception();
    // What is left of the run: zombies are reaped and count as ended; a
    // child that waitpid does not report is alive.
    std::vector<pid_t> ended;
    int st = 0;
    for (pid_t p; (p = ::waitpid(-1, &st, WNOHANG)) > 0;) ended.push_back(p);
    const long alive = ::waitpid(-1, &st, WNOHANG) == 0 ? 1 : 0;
    const auto reported = reported_pids(r.stderr());
    if (alive) {  // clean up after a run that did not
      ::kill(-*r.child_pid(), SIGKILL);
      for (pid_t p : reported) ::kill(p, SIGKILL);
      while (::waitpid(-1, &st, 0) > 0) {
      }
    }
    long reported_ended = 0;
    for (pid_t p : reported)
      if (std::find(ended.begin(), ended.end(), p) != ended.end()) ++reported_ended;
    return Data::Value::Array{r.timed_out().value_or(-1),
                              took,
                              r.CHILD_ERROR().value_or(0),
                              r.signal_code().value_or(0),
                              r.autopsy().value_or(""),
                              e ? e->kind() : std::string(),
                              e ? e->get("pid") : std::string(),
                              std::to_string(*r.child_pid()),
                              ::kill(*r.child_pid(), 0) == -1 ? 1 : 0,
                              alive,
                              static_cast<long>(reported.size()),
                              reported_ended};
  });
  ASSERT_EQ(v.size(), 12u);
  EXPECT_EQ(v[0], Data::Value(c.expected));
  EXPECT_GE(v[1].as_double(), c.expected);
  EXPECT_LT(v[1].as_double(), c.expected + Object::SAFEKILL_TIMEOUT + 2);
  EXPECT_NE(v[2], Data::Value(0)) << "a timed-out run counts as a success";
  EXPECT_EQ(v[3], Data::Value(c.signal));
  const std::string text = v[4].to_text();
  EXPECT_NE(text.find(fmt::format("time-out of {} seconds", c.expected)), std::string::npos) << text;
  EXPECT_EQ(v[5], Data::Value("ProcessFailed::Timeout"));
  EXPECT_EQ(v[6], v[7]);
  EXPECT_EQ(v[8], Data::Value(1)) << "the child is left";
  EXPECT_EQ(v[9], Data::Value(0)) << "a process of the run is left";
  EXPECT_EQ(v[10], v[11]) << "a process the run started is left";
  expect_no_zombies();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SafeRunTimeout,
    ::testing::Values(
        TimeoutCase{"overall", child(), {"ignore-term"}, 0.5, 0, 0.5, SIGKILL},
        TimeoutCase{"read", child(), {"ignore-term"}, 600, 0.4, 0.4, SIGKILL},
        TimeoutCase{"output closed", child(), {"silent-closed", "30"}, 0.5, 0, 0.5, SIGTERM},
        // The child exits 0 at once; what it started holds the output open.
        TimeoutCase{"child exits, grandchild holds the output", "/bin/sh",
                    {"-c", "sleep 300 & echo $! >&2; exit 0"}, 0.5, 0, 0.5, SIGTERM},
        TimeoutCase{"child waits for its grandchild", "/bin/sh",
                    {"-c", "sleep 300 & echo $! >&2; wait"}, 0.5, 0, 0.5, SIGTERM},
        // TERM is ignored by both (an ignored signal stays so across exec).
        TimeoutCase{"child and grandchild ignore TERM", "/bin/sh",
                    {"-c", "trap '' TERM; sleep 300 & echo $! >&2; wait"}, 0.5, 0, 0.5, SIGKILL},
        // Output captured as fast as it comes, while the child has exited 0;
        // with SIGPIPE ignored (as a caller may have it), a closed pipe does
        // not end the flood.
        TimeoutCase{"grandchild floods the captured output", "/bin/sh",
                    {"-c", "(trap '' PIPE; while :; do echo flood; done) & echo $! >&2; exit 0"},
                    0.5, 0, 0.5, SIGTERM}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (auto& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// Only a run that a time-out can stop gets a process group of its own; any
// other stays in ours (and so still gets the terminal's Ctrl-C), on both
// start paths.
TEST(SafeRunObject, OnlyARunWithATimeOutHasAGroupOfItsOwn) {
  const std::string ours = std::to_string(::getpgrp());
  struct Case {
    const char* name;
    double timeout, read_timeout;
    bool fork_path, own_group;
  };
  for (const Case& c : {Case{"time-out", 30, 0, false, true}, Case{"read time-out", 0, 30, false, true},
                        Case{"default time-out", -1, -1, false, true},
                        Case{"time-out, fork", 30, 0, true, true}, Case{"none", 0, 0, false, false},
                        Case{"none, fork", 0, 0, true, false}}) {
    SCOPED_TRACE(c.name);
    Options o;
    o.program = "/bin/sh";
    o.args = {"-c", "read -r _ _ _ _ pgrp _ < /proc/$$/stat; echo $pgrp"};
    if (c.timeout >= 0) o.timeout = c.timeout;
    if (c.read_timeout >= 0) o.read_timeout = c.read_timeout;
    if (c.fork_path) o.before_exec = [] {};
    Object r(std::move(o));
    ASSERT_EQ(r.CHILD_ERROR(), 0) << r.stderr();
    EXPECT_EQ(r.stdout(), (c.own_group ? std::to_string(*r.child_pid()) : ours) + "\n");
  }
}

// The overall time-out counts the time spent on the output, not only the
// waits for it: a child that floods its output into a slow consumer is
// still stopped when the time-out passes.
TEST(SafeRunObject, AFloodOfOutputDoesNotStretchTheTimeOut) {
  auto v = within(30, [] {
    struct Slow : Sink {
      size_t bytes = 0;
      void write(std::string_view data) override {
        bytes += data.size();
        ::usleep(10000);
      }
    } slow;
    Options o;
    o.program = "/usr/bin/yes";
    o.stdout_ = &slow;
    o.timeout = 0.5;
    Object r(std::move(o));
    return Data::Value::Array{r.timed_out().value_or(-1), r.signal_code().value_or(0),
                              slow.bytes > 0 ? 1 : 0, ::kill(*r.child_pid(), 0) == -1 ? 1 : 0};
  });
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[0], Data::Value(0.5));
  EXPECT_EQ(v[1], Data::Value(SIGTERM));
  EXPECT_EQ(v[2], Data::Value(1));
  EXPECT_EQ(v[3], Data::Value(1));  // gone and reaped
}

// When both output streams go to the caller's descriptors nothing of the
// output is read here, and no time-out applies: the child runs to its end.
TEST(SafeRunObject, NoTimeOutWhenNoOutputIsRead) {
  auto v = within(30, [] {
    int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    Options o;
    o.program = "/bin/sh";
    o.args = {"-c", "read line; sleep 1; test \"$line\" = fed && exit 3"};
    o.stdin_ = std::string("fed\n");
    o.stdout_ = Descriptor{null_fd};
    o.stderr_ = Descriptor{null_fd};
    o.timeout = 0.2;
    o.read_timeout = 0.1;
    Object r(std::move(o));
    ::close(null_fd);
    return Data::Value::Array{r.timed_out() ? 1 : 0, r.error_code().value_or(-1)};
  });
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0], Data::Value(0));
  EXPECT_EQ(v[1], Data::Value(3));
}

// What before_exec sets up in the child reaches the program: the child's
// state is reset before the hook runs, not after.
TEST(SafeRunObject, BeforeExecSetupReachesTheProgram) {
  Options o = opts({"state"});
  o.before_exec = [] {
    ::signal(SIGUSR1, SIG_IGN);
    int fd = ::open("/dev/null", O_RDONLY);  // not close-on-exec
    if (fd >= 0 && fd != 7) {
      ::dup2(fd, 7);
      ::close(fd);
    }
  };
  Object r(std::move(o));
  const unsigned long ignored = (1UL << (SIGUSR1 - 1));
  auto at = r.stdout().find("SigIgn:\t");
  ASSERT_NE(at, std::string::npos) << r.stdout();
  const unsigned long mask = std::stoul(r.stdout().substr(at + 8, 16), nullptr, 16);
  EXPECT_EQ(mask & ignored, ignored) << r.stdout();
  EXPECT_NE(r.stdout().find("fds: 0 1 2 7\n"), std::string::npos) << r.stdout();
}

TEST(SafeRunObject, RealExitCode127IsNotAStartFailure) {
  Object r({.program = "/bin/sh", .args = {"-c", "echo 'sh: 1: x: not found' >&2; exit 127"}});
  EXPECT_EQ(r.CHILD_ERROR(), 127 << 8);
  EXPECT_EQ(r.exec_failed(), 0);
}

TEST(SafeRunObject, MissingProgramOnBothPaths) {
  Object s({.program = "/nonexistent/prog"});
  EXPECT_EQ(s.CHILD_ERROR(), 512);
  EXPECT_EQ(s.error_code(), 2);
  EXPECT_EQ(s.exec_failed(), 1);
  EXPECT_FALSE(s.child_pid());
  EXPECT_NE(s.stderr().find("“/nonexistent/prog”"), std::string::npos);
  EXPECT_NE(s.stderr().find("No such file or directory"), std::string::npos);

  Object f({.program = "/nonexistent/prog", .before_exec = [] {}});
  EXPECT_EQ(f.error_code(), 2);
  EXPECT_EQ(f.exec_failed(), 1);
  EXPECT_EQ(f.stderr(), "The system failed to start “/nonexistent/prog”. No such file or directory\n");

  // A program that exits 2 with the same words on its standard error did
  // start.
  Object real({.program = "/bin/sh",
               .args = {"-c", "echo 'The system failed to start “/nonexistent/prog”.' >&2; exit 2"},
               .before_exec = [] {}});
  EXPECT_EQ(real.error_code(), 2);
  EXPECT_EQ(real.exec_failed(), 0);
}

TEST(SafeRunObject, RefusesSuspiciousProgramNamesAndNulBytes) {
  EXPECT_THROW(Object({.program = "rm -rf /tmp/x; echo"}), Exception);
  try {
    Object({.program = "/bin/echo", .args = {std::string("a\0b", 3)}});
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.kind(), "InvalidParameter");
  }
  EXPECT_THROW(Object({.program = ""}), Exception);
}

std::map<std::string, std::string> parse_env(const std::string& text) {
  std::map<std::string, std::string> env;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

TEST(SafeRunObject, EnvironmentIsCleanedOnBothPaths) {
  ::setenv("SAFERUN_SECRET", "s3cret", 1);
  ::setenv("LANG", "C.UTF-8", 1);
  ::unsetenv("TMP");
  for (bool fork_path : {false, true}) {
    SCOPED_TRACE(fork_path ? "fork" : "spawn");
    Options o = opts({"env"});
    o.user = "someone";
    o.homedir = "/home/someone";
    o.extra_env = {{"CARRIED", "yes"}};
    if (fork_path) o.before_exec = [] {};
    Object r(std::move(o));
    auto env = parse_env(r.stdout());
    EXPECT_FALSE(env.count("SAFERUN_SECRET"));
    EXPECT_EQ(env["LANG"], "C.UTF-8");
    EXPECT_EQ(env["HOME"], "/home/someone");
    EXPECT_EQ(env["USER"], "someone");
    EXPECT_EQ(env["TMP"], "/home/someone/tmp");
    EXPECT_EQ(env["TEMP"], "/home/someone/tmp");
    EXPECT_EQ(env["CARRIED"], "yes");
  }
  Object kept({.program = child(), .args = {"env"}, .keep_env = true});
  EXPECT_EQ(parse_env(kept.stdout())["SAFERUN_SECRET"], "s3cret");
  // keep_env with extra variables: our environment, with them set over it.
  ::setenv("CARRIED", "ours", 1);
  for (bool fork_path : {false, true}) {
    SCOPED_TRACE(fork_path ? "fork, kept" : "spawn, kept");
    Options o = opts({"env"});
    o.keep_env = true;
    o.extra_env = {{"CARRIED", "yes"}, {"ADDED", "1"}};
    if (fork_path) o.before_exec = [] {};
    auto env = parse_env(Object(std::move(o)).stdout());
    EXPECT_EQ(env["SAFERUN_SECRET"], "s3cret");
    EXPECT_EQ(env["CARRIED"], "yes");
    EXPECT_EQ(env["ADDED"], "1");
  }
  ::unsetenv("CARRIED");
  ::unsetenv("SAFERUN_SECRET");
}

// Dispositions and mask of the caller do not reach the program: only an
// ignored SIGHUP and SIGPIPE are inherited; no descriptor beyond 0-2 is.
TEST(SafeRunObject, ChildSignalStateAndDescriptors) {
  struct sigaction ign {}, old_hup {}, old_pipe {}, old_usr1 {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGHUP, &ign, &old_hup);
  ::sigaction(SIGPIPE, &ign, &old_pipe);
  ::sigaction(SIGUSR1, &ign, &old_usr1);
  sigset_t block, old_mask;
  ::sigemptyset(&block);
  ::sigaddset(&block, SIGUSR2);
  ::sigprocmask(SIG_BLOCK, &block, &old_mask);
  int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  for (bool fork_path : {false, true}) {
    SCOPED_TRACE(fork_path ? "fork" : "spawn");
    Options o = opts({"state"});
    if (fork_path) o.before_exec = [] {};
    Object r(std::move(o));
    const unsigned long hup_pipe = (1UL << (SIGHUP - 1)) | (1UL << (SIGPIPE - 1));
    EXPECT_NE(r.stdout().find("SigBlk:\t0000000000000000"), std::string::npos) << r.stdout();
    EXPECT_NE(r.stdout().find(fmt::format("SigIgn:\t{:016x}", hup_pipe)), std::string::npos)
        << r.stdout();
    EXPECT_NE(r.stdout().find("fds: 0 1 2\n"), std::string::npos) << r.stdout();
  }
  ::close(leaked);
  ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGHUP, &old_hup, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
}

TEST(SafeRunObject, AfterForkSeesTheChildPidAndSigchldIsRestored) {
  struct sigaction ign {}, before {}, after {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGCHLD, &ign, &before);
  std::optional<pid_t> seen;
  Object r({.program = "/bin/true", .after_fork = [&](std::optional<pid_t> p) { seen = p; }});
  ::sigaction(SIGCHLD, &before, &after);
  EXPECT_EQ(after.sa_handler, SIG_IGN);  // ours again after the run
  EXPECT_EQ(r.CHILD_ERROR(), 0);         // reaped by us despite SIG_IGN
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen, r.child_pid());
}

}  // namespace
}  // namespace Zembra::SafeRun

namespace Zembra::SafeRun {
namespace {

// A caller whose own 0, 1 and 2 are closed (a daemon): the pipes and the
// null device must not land on them and cross the child's wiring.
TEST(SafeRunObject, CallerWithClosedStandardDescriptors) {
  ForkSync f([] {
    ::close(0);
    ::close(1);
    ::close(2);
    Object r({.program = "/bin/sh", .args = {"-c", "echo out; echo err >&2; cat"},
              .stdin_ = std::string("in")});
    Object quiet({.program = "/bin/sh", .args = {"-c", "cat; echo done"}});
    return Data::Value::Array{r.stdout(), r.stderr(), quiet.stdout()};
  });
  ASSERT_EQ(f.return_values().size(), 3u) << f.exception();
  EXPECT_EQ(f.return_values()[0], Data::Value("out\nin"));
  EXPECT_EQ(f.return_values()[1], Data::Value("err\n"));
  EXPECT_EQ(f.return_values()[2], Data::Value("done\n"));
}

}  // namespace
}  // namespace Zembra::SafeRun

namespace Zembra::SafeRun {
namespace {

using Zembra::Test::process_ended;

void end_in_flight_and_exit(int sig) {
  InFlight::end_all_from_signal_handler(Object::SAFEKILL_TIMEOUT);
  ::_exit(128 + sig);
}

}  // namespace

// A process that ends on a signal ends what it has in flight first, as the
// command does: the run's child with its whole process group (TERM, then
// KILL after SAFEKILL_TIMEOUT), or the child of a fork-and-return call.
// The run happens in a worker of ours that handles the signal; the pids of
// the run come back through a pipe, and none of them may be left.
TEST(SafeRunInFlight, AProcessEndedByASignalEndsItsRunFirst) {
  struct Case {
    const char* label;
    int sig;
    std::string script;  // the run's program (sh -c); empty: a fork-and-return child
    size_t pids;         // pids the run reports
  };
  const Case cases[] = {
      {"TERM, a run and what it started", SIGTERM, "sleep 300 & echo $$ $! >&3; wait", 2},
      {"INT, a run and what it started", SIGINT, "sleep 300 & echo $$ $! >&3; wait", 2},
      {"HUP, a run and what it started", SIGHUP, "sleep 300 & echo $$ $! >&3; wait", 2},
      {"TERM, a run that ignores TERM", SIGTERM,
       "trap '' TERM; sleep 300 & echo $$ $! >&3; wait; wait; wait", 2},
      {"TERM, a fork-and-return child", SIGTERM, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    pid_t worker = ::fork();
    ASSERT_GE(worker, 0);
    if (worker == 0) {
      ::alarm(30);
      struct sigaction sa {};
      sa.sa_handler = end_in_flight_and_exit;
      ::sigemptyset(&sa.sa_mask);
      ::sigaction(c.sig, &sa, nullptr);
      if (c.script.empty()) {
        ForkSync f([&] {
          std::string line = std::to_string(::getpid()) + "\n";
          (void)!::write(p[1], line.data(), line.size());
          ::pause();
          return Data::Value::Array{};
        });
      } else {
        Options o;
        o.program = "/bin/sh";
        o.args = {"-c", c.script};
        o.timeout = 60;
        o.before_exec = [&] { ::dup2(p[1], 3); };
        Object r(std::move(o));
      }
      ::_exit(99);
    }
    ::close(p[1]);
    std::string text;
    std::vector<pid_t> pids;
    const double deadline = FdIo::monotonic_now() + 10;
    while (pids.size() < c.pids && FdIo::monotonic_now() < deadline) {
      pollfd pf{p[0], POLLIN, 0};
      if (::poll(&pf, 1, 100) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(p[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
      pids = {};
      std::istringstream in(text);
      for (long pid; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
    }
    ::close(p[0]);
    EXPECT_EQ(pids.size(), c.pids) << text;
    ::kill(worker, c.sig);
    std::optional<int> st = Zembra::Test::wait_child(worker, "the worker", 10);
    if (st) {
      EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 128 + c.sig) << *st;
    }
    bool all_ended = false;
    for (int i = 0; i < 500 && !all_ended; ++i) {
      all_ended = std::all_of(pids.begin(), pids.end(), process_ended);
      if (!all_ended) ::usleep(10000);
    }
    EXPECT_TRUE(all_ended) << "a process of the run is left: " << text;
    // Only what is still there: the number of a process that has gone may
    // be another's by now.
    if (!all_ended)
      for (pid_t pid : pids)
        if (!process_ended(pid)) ::kill(pid, SIGKILL);
  }
  expect_no_zombies();
}

// A child stays listed while it runs and is cleared in the step that reaps
// it: a signal that comes after the reap never reaches its pid or its
// group number, which another process may have by then.  Both waits, with
// and without a limit.
TEST(SafeRunInFlight, AReapedChildIsNoLongerListed) {
  for (std::optional<double> limit : {std::optional<double>(), std::optional<double>(10.0)}) {
    SCOPED_TRACE(limit ? "a wait with a limit" : "a wait without limit");
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      char c;
      (void)!::read(go[0], &c, 1);
      ::_exit(7);
    }
    ::close(go[0]);
    InFlight::Entry entry(pid, true);
    EXPECT_TRUE(InFlight::listed(pid)) << "a running child";
    // The child ends only now.  Before the wait without limit it is seen
    // ended (left unreaped) within a bound, so that no wait here can hang.
    ::close(go[1]);
    bool ended = false;
    for (int i = 0; i < 1000 && !ended; ++i) {
      siginfo_t info{};
      ended = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
      if (!ended) ::usleep(10000);
    }
    if (!ended) {
      ::kill(pid, SIGKILL);
      ADD_FAILURE() << "the child did not end within 10 s";
    }
    std::optional<int> status = FdIo::wait_child(pid, limit);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 7) << *status;
    EXPECT_FALSE(InFlight::listed(pid)) << "a reaped child";
  }
  expect_no_zombies();
}

// What is captured is bounded: beyond MAX_CAPTURED_BYTES a stream's output
// is read and dropped, the run says how much, and it ends as it would have.
TEST(SafeRunObject, CapturedOutputIsBounded) {
  struct Case {
    const char* label;
    size_t out_bytes, err_bytes;
  };
  const size_t max = Object::MAX_CAPTURED_BYTES;
  for (const Case& c : {Case{"both streams within the bound", max, 10},
                        Case{"standard output beyond it", max + 3 * 131072 + 5, 0},
                        Case{"both beyond it", 2 * max, max + 1}}) {
    SCOPED_TRACE(c.label);
    Object r({.program = "/bin/sh",
              .args = {"-c", fmt::format("head -c {} /dev/zero; head -c {} /dev/zero >&2; exit 3", c.out_bytes,
                                         c.err_bytes)}});
    EXPECT_EQ(r.stdout().size(), std::min(c.out_bytes, max));
    EXPECT_EQ(r.stderr().size(), std::min(c.err_bytes, max));
    EXPECT_EQ(r.output_cut(), c.out_bytes + c.err_bytes - std::min(c.out_bytes, max) - std::min(c.err_bytes, max));
    EXPECT_EQ(r.error_code(), 3);
  }
  expect_no_zombies();
}

}  // namespace Zembra::SafeRun
