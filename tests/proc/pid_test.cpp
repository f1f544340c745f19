/*
 * Checks the process handle, the command and owner check and the rules for ignored service
 * commands, the first two with real child processes. Tests keep their children in a Procs object,
 * whose destructor ends them, and wait until a fixture has named itself ready before they read it.
 * Expected failures are compared by exception kind through kind_of, where an empty text means that
 * nothing was thrown. Several expectations name uid 0, so the tests have to run as root. The
 * pid-reuse scenario runs in a forked child with its own pid namespace and reports through its
 * exit code.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "errors/exception.h"
#include "proc/kill.h"
#include "proc/pid.h"
#include "proc/proc_fixtures.h"
#include "proc/ps_parser.h"
#include "proc/running.h"
#include "proc/services_command.h"

using ProcTest::Procs;
using Zembra::Proc::PID;

namespace {

// Only Zembra::Exception is turned into its kind; an exception of another type passes through to
// the caller, so it cannot be mistaken for an expected refusal.
template <class F>
std::string kind_of(F f) {
  try {
    f();
  } catch (const Zembra::Exception& e) {
    return e.kind();
  }
  return "";
}

TEST(LiveProcess, AccessorsOfALiveProcess) {
  Procs procs;
  pid_t p = procs.fixture("pause", {"zpid", "--flag", "two words"});
  ProcTest::wait_ready(p);
  PID h(p);
  EXPECT_EQ(h.pid(), std::to_string(p));
  EXPECT_TRUE(h.is_running());
  EXPECT_EQ(h.uid(), 0u);
  EXPECT_EQ(h.state(), 'S');
  EXPECT_EQ(h.cmdline(), (std::vector<std::string>{"zpid", "--flag", "two words"}));
  EXPECT_GE(h.elapsed_time(), 0.0);
  EXPECT_LT(h.elapsed_time(), 600.0);
  // The identity is the stat start time, the same that the table reader gives.
  auto info = Zembra::PsParser::get_pid_info(p);
  ASSERT_TRUE(info);
  EXPECT_EQ(h.start_time(), info->start_time);

  // Killing alone would not do: until it is reaped, a zombie keeps its /proc entry and its pid.
  ProcTest::kill_and_reap(p);
  EXPECT_FALSE(h.is_running());
  // Cached values stay; fresh reads fail with the ended exception.
  EXPECT_EQ(h.cmdline().front(), "zpid");
  EXPECT_EQ(kind_of([&] { h.state(); }), "Proc::Ended");
  EXPECT_EQ(kind_of([&] { PID{p}; }), "Proc::Ended");
}

TEST(LiveProcess, RefusesBadPids) {
  // A lenient number parser would let some of these through: "12a" as 12, " 12" with its blank,
  // "-5" with its sign. "../1" would lead out of /proc if it were pasted into a path.
  for (const char* bad : {"", "0", "000", "12a", "-5", " 12", "../1"})
    EXPECT_EQ(kind_of([&] { PID{std::string_view(bad)}; }), "InvalidParameter") << bad;
  EXPECT_EQ(kind_of([] { PID{0}; }), "InvalidParameter");
}

TEST(LiveProcess, StateOfACommandNameWithParenthesis) {
  Procs procs;
  // The kernel takes the stat name from the base name of the executed path, so the line reads "N
  // (odd) (name) S ...". A split at the first ")" would find "(" where the state letter belongs;
  // only the last one leads to 'S'.
  const std::string odd = "/tmp/odd) (name";
  ::unlink(odd.c_str());
  ASSERT_EQ(::symlink("/bin/sleep", odd.c_str()), 0);
  pid_t p = procs.argv(odd, {"odd", "1000"});
  ASSERT_TRUE(ProcTest::wait_until([&] { return ProcTest::state_of(p) == 'S'; }));
  EXPECT_EQ(PID(p).state(), 'S');
  ::unlink(odd.c_str());
}

// The pid-reuse scenario, run as the first process of a pid namespace of
// its own whose last pid can be set.  0 when all held; a code otherwise.
int reuse_scenario() {
  using ProcTest::set_last_pid;
  const pid_t target = 500;
  // With the last pid at 499 the next process gets 500, so nothing else may fork in this namespace
  // before the spawn.
  if (!set_last_pid(target - 1)) return 10;
  pid_t first = ProcTest::spawn_fixture("pause", {"zreuse-first"});
  if (first != target) return 11;
  ProcTest::wait_ready(first);
  PID handle(first);
  auto id = Zembra::Kill::identify(first);
  if (!id) return 12;

  ::kill(first, SIGKILL);
  ::waitpid(first, nullptr, 0);
  // Let the clock move past the first process's start tick.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The number is free only because the first process has been reaped; its zombie would still hold
  // 500 and the run would end with code 14.
  if (!set_last_pid(target - 1)) return 13;
  // Pid, owner and argument list equal those of the first process, which leaves the start time to
  // tell them apart. Stat counts it in clock ticks, commonly 10 ms, so the 50 ms pause spans
  // several.
  pid_t second = ProcTest::spawn_fixture("pause", {"zreuse-first"});
  if (second != target) return 14;
  ProcTest::wait_ready(second);

  // The first broken rule decides the code. In the last check waitpid gives 0 only while the
  // second process still runs; kill with signal 0 alone would also succeed on a zombie.
  int code = 0;
  if (handle.is_running()) code = 20;                                   // the handle sees through it
  else if (kind_of([&] { handle.uid(); }) != "Proc::Ended") code = 21;  // and never describes the newcomer
  else if (kind_of([&] { handle.state(); }) != "Proc::Ended") code = 22;
  else if (Zembra::Kill::safekill_processes({*id}, false, 0.3) != 0) code = 23;  // nothing to signal
  else if (::waitpid(second, nullptr, WNOHANG) != 0 || ::kill(second, 0) != 0) code = 24;  // untouched
  ::kill(second, SIGKILL);
  ::waitpid(second, nullptr, 0);
  return code;
}

TEST(LiveProcess, AReusedPidIsNeverTakenForTheOldProcessNorSignalled) {
  EXPECT_EQ(ProcTest::in_own_pid_namespace(reuse_scenario), 0)
      << "10-14: the scenario could not be set up; 20-24: see reuse_scenario; 100 and up: see in_own_pid_namespace";
}

TEST(RunningCheck, MatchIgnoreAndOwner) {
  Procs procs;
  pid_t p = procs.fixture("pause", {"/usr/sbin/exim", "-bd", "-q1h"});
  pid_t starter = procs.fixture("pause", {"/usr/local/zembra/scripts/startexim", "--now"});
  ProcTest::wait_ready(p);
  ProcTest::wait_ready(starter);
  namespace PC = Zembra::ProcessCheck;
  using Pat = std::variant<std::string, Zembra::Pattern>;
  // The rows show that plain text matches in any case while a compiled pattern keeps its own case
  // rules. "startexim" contains "exim", so for the starter the ignore flag alone decides between
  // refusal and success.
  struct Case {
    Pat pattern;
    pid_t pid;
    std::string user;
    bool ignore;
    std::string kind;  // "" for success
  } cases[] = {
      {std::string("EXIM"), p, "0", true, ""},
      {std::string("exim"), p, "root", true, ""},
      {Zembra::Pattern::compile("exim -bd"), p, "0", true, ""},
      {std::string("x.m"), p, "0", true, "Proc::CommandMismatch"},  // literal, not a pattern
      {Zembra::Pattern::compile("EXIM"), p, "0", true, "Proc::CommandMismatch"},
      {std::string("exim"), p, "65534", true, "Proc::OwnerMismatch"},
      {std::string("exim"), starter, "0", true, "Proc::IgnoredCommand"},
      {std::string("exim"), starter, "0", false, ""},
  };
  for (const auto& c : cases) {
    // The object is built outside kind_of, so a kind listed in the table has to come from
    // check_all; an exception from the constructor would fail the test.
    PC::Running check(PC::RunningOptions{c.pattern, std::to_string(c.pid), c.user, c.ignore});
    EXPECT_EQ(kind_of([&] { EXPECT_EQ(check.check_all(), 1); }), c.kind);
  }
  try {
    PC::Running(PC::RunningOptions{std::string("exim"), std::to_string(p), "65534", false}).check_all();
    FAIL();
  } catch (const Zembra::Exception& e) {
    EXPECT_EQ(e.get("expected_uid"), "65534");
    EXPECT_EQ(e.get("actual_uid"), "0");
    EXPECT_EQ(e.get("pid"), std::to_string(p));
    EXPECT_TRUE(e.longmess().empty());
  }
  // Construction failures.
  auto build = [&](Pat pattern, std::string pid, std::string user) {
    return kind_of([&] { PC::Running(PC::RunningOptions{pattern, pid, user, true}); });
  };
  EXPECT_EQ(build(std::string(""), std::to_string(p), "0"), "MissingParameter");
  EXPECT_EQ(build(std::string("exim"), "12a", "0"), "InvalidParameter");
  EXPECT_EQ(build(std::string("exim"), std::to_string(p), ""), "MissingParameter");
  EXPECT_EQ(build(std::string("exim"), std::to_string(p), "no-such-user"), "UserNotFound");
  ProcTest::kill_and_reap(p);
  // This comes last because it needs the process gone; the same pid was accepted while it lived.
  EXPECT_EQ(build(std::string("exim"), std::to_string(p), "0"), "Proc::Ended");
}

TEST(IgnoredServiceCommands, Rules) {
  // Near misses stand beside the hits: "dovecot/imap" is ignored but "dovecot/imapx" is not, and a
  // script run by perl counts below scripts or lib but not below 3rdparty.
  struct Case {
    const char* cmdline;
    int expected;
  } cases[] = {
      {"logvexd - Processing", 1},
      {"logvexd -x", 0},
      {"dovecot/imap-login", 1},
      {"dovecot/imapx", 0},
      {"dovecot/imap", 1},
      {"dovecot/auth -w", 1},
      {"startsshd", 1},
      {"/usr/local/zembra/bin/stopexim now", 1},
      {"sshd -D startsshd", 0},  // in the middle, without a slash before it
      {"tail -f /var/log/mail.log", 1},
      {"perl /usr/local/zembra/scripts/foo", 1},
      {"/usr/bin/perl -T /usr/local/zembra/lib/thing.pl", 1},
      {"perl /usr/local/zembra/3rdparty/perl/536/bin/spamd --scripts", 0},
      {"/usr/local/zembra/3rdparty/bin/spamd perl /x/scripts", 0},
      {"monvexd - sleeping", 1},
      {"/usr/local/zembra/bin/zembra-restart exim", 1},
      {"zembra-logtail --follow", 1},
      {"/usr/local/zembra/bin/zembra-taskqueue", 1},
      {"zembra-update --cron", 1},
      {"zembra-backup --force", 1},
      {"/usr/sbin/exim -bd -q1h", 0},
      {"", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Zembra::Services::Command::should_ignore_this_command(c.cmdline), c.expected) << c.cmdline;
}

}  // namespace
