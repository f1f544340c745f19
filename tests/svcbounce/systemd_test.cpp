#include "svcbounce/systemd.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "svcbounce/fake_systemctl.h"

namespace {

namespace Sd = Zembra::SvcBounce::Systemd;
using Zembra::Test::FakeSystemctl;

constexpr const char* kActiveListing =
    "LoadState=loaded\nActiveState=active\nSubState=running\nMainPID=0\n"
    "FragmentPath=/lib/systemd/system/x.service\nType=simple\n";

// A suffix counts only when something stands before it: "a.service" is kept, while a bare
// ".service" is taken as a name and becomes ".service.service".
TEST(SystemdUnitName, SuffixOnceOnly) {
  struct Case {
    const char* service;
    const char* unit;
  } cases[] = {
      {"nginx", "nginx.service"},
      {"memcached", "memcached.service"},
      {"memcached.service", "memcached.service"},
      {".service", ".service.service"},
      {"a.service", "a.service"},
      {"servicex", "servicex.service"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sd::unit_name(c.service), c.unit) << c.service;
}

TEST(SystemdUnitName, NamesThatNeverReachSystemctl) {
  FakeSystemctl fake;
  // With a good listing planted, a bad name that slipped through would yield a filled record, so
  // the empty answers below cannot come from a missing unit.
  fake.show(kActiveListing);
  for (const char* bad : {"", "a b", "../etc", "x/y", "-H", "--host=evil", "a;b", "\xff"}) {
    EXPECT_TRUE(Sd::get_service_info_via_systemd(bad).empty()) << bad;
    EXPECT_FALSE(Sd::has_service_via_systemd(bad)) << bad;
    EXPECT_TRUE(Sd::get_pids_via_systemd(bad).empty()) << bad;
    EXPECT_FALSE(Sd::stop_via_systemd(bad)) << bad;
  }
  // Empty results alone would also fit a systemctl run that failed; the empty log shows that none
  // was started for these names.
  EXPECT_EQ(fake.log(), "");
}

TEST(SystemdListing, ParsesPropertiesAndFixesTheEnvironment) {
  FakeSystemctl fake;
  // Each odd line tests one parsing rule: a value ends at a second "=", an empty value is kept, a
  // blank line is skipped, a key that is empty or holds "-" is dropped, and the last of two equal
  // keys wins.
  fake.show(
      "LoadState=loaded\nActiveState=active\nExecStart=a=b=c\nPIDFile=\n\nBad-Key=1\n=x\n"
      "SubState=dead\nSubState=running\n");
  ::setenv("LANG", "de_DE.UTF-8", 1);
  ::unsetenv("TZ");
  auto rec = Sd::get_service_info_via_systemd("memcached");
  EXPECT_EQ(Sd::property(rec, "LoadState"), "loaded");
  EXPECT_EQ(rec.at("ExecStart"), "a");
  // Stops the test here if the key is absent, since at() on the next line would throw.
  ASSERT_TRUE(rec.count("PIDFile"));
  EXPECT_EQ(rec.at("PIDFile"), "");
  EXPECT_EQ(Sd::property(rec, "SubState"), "running");
  EXPECT_FALSE(rec.count("Bad-Key"));
  EXPECT_FALSE(rec.count(""));
  // systemctl saw LANG=C and TZ=UTC; ours are back as they were.
  std::string log = fake.log();
  // rfind with position 0 matches only at the start of the log, so this is a prefix test.
  EXPECT_EQ(log.rfind("LANG=C TZ=UTC show ", 0), 0u) << log;
  for (const auto& key : Sd::needs_systemd_show_keys()) {
    // The space after the key keeps a longer property name that begins with it from matching.
    EXPECT_NE(log.find("-p " + key + " "), std::string::npos) << key;
  }
  EXPECT_NE(log.find(" -- memcached.service\n"), std::string::npos) << log;
  // LANG had a value and TZ had none, so both ways back are covered: restoring the old value, and
  // unsetting rather than leaving an empty string.
  EXPECT_STREQ(::getenv("LANG"), "de_DE.UTF-8");
  EXPECT_EQ(::getenv("TZ"), nullptr);
}

TEST(SystemdKnown, AnswersByStateAndFragment) {
  struct Case {
    const char* listing;
    bool known;
  } cases[] = {
      {"LoadState=not-found\nActiveState=inactive\n", false},
      {"LoadState=loaded\nFragmentPath=/lib/systemd/system/nginx.service\n", true},
      {"LoadState=loaded\nFragmentPath=/usr/lib/systemd/system/nginx.service\n", true},
      {"LoadState=loaded\nFragmentPath=/etc/systemd/system/nginx.service\n", true},
      {"LoadState=masked\nFragmentPath=/dev/null\n", true},
      {"LoadState=loaded\nFragmentPath=/run/systemd/generator.late/nginx.service\n", false},
      {"LoadState=loaded\nFragmentPath=/home/u/nginx.service\n", false},
      {"LoadState=loaded\nFragmentPath=\n", true},
      {"LoadState=loaded\n", true},
      // systemctl printed nothing usable: systemd does not know the service.
      {"", false},
      {"\n\n", false},
  };
  FakeSystemctl fake;
  for (const auto& c : cases) {
    fake.show(c.listing);
    // Only the presence of an answer is compared here, not the state it carries.
    EXPECT_EQ(Sd::has_service_via_systemd("nginx").has_value(), c.known) << c.listing;
  }
  EXPECT_FALSE(Sd::has_service_via_systemd(""));
}

TEST(SystemdKnown, NoAnswerWhenSystemctlIsMissingOrKilled) {
  FakeSystemctl fake;
  fake.show("LoadState=loaded\nActiveState=active\n");
  // The planted listing is complete and would do as an answer; it must be discarded because the
  // run ended by a signal.
  fake.write("show.sig", "TERM");
  EXPECT_TRUE(Sd::get_service_info_via_systemd("nginx").empty());
  EXPECT_FALSE(Sd::has_service_via_systemd("nginx"));
  Sd::gl_systemctl_binary = fake.dir() + "/no-such-systemctl";
  EXPECT_FALSE(Sd::has_service_via_systemd("nginx"));
  EXPECT_FALSE(Sd::get_pid_via_systemd("nginx"));
  EXPECT_FALSE(Sd::get_status_via_systemd("nginx"));
  auto cs = Sd::get_code_and_signal_via_systemd("nginx");
  EXPECT_FALSE(cs.active_state || cs.code || cs.signal);
}

// Holds numbers that must not be taken for control-group pids: 8080 in the title, 4242 of the
// exited main process, 77 and 99 in the journal line after the blank one. The literals are split
// before 5151 and 5152 because a hex escape takes in every hex digit that follows it.
constexpr const char* kStatusReport =
    "\xe2\x97\x8f web2.service - Web server 2 (port 8080)\n"
    "     Loaded: loaded (/lib/systemd/system/web2.service; enabled)\n"
    "     Active: active (exited) since Mon 2026-01-05 10:00:00 UTC; 5s ago\n"
    "   Main PID: 4242 (code=exited, status=0/SUCCESS)\n"
    "     CGroup: /system.slice/web2.service\n"
    "             \xe2\x94\x9c\xe2\x94\x80" "5151 /usr/sbin/web2 -p 8080\n"
    "             \xe2\x94\x94\xe2\x94\x80" "5152 /usr/sbin/web2 --worker\n"
    "\n"
    "Jan 05 10:00:00 host web2[77]: started 99\n";

TEST(SystemdPid, MainPidListingFirst) {
  FakeSystemctl fake;
  fake.write("mainpid.out", "MainPID=4711\n");
  EXPECT_EQ(Sd::get_pid_via_systemd("web2"), "4711");
  EXPECT_NE(fake.log().find("show -p MainPID -- web2.service"), std::string::npos);
  // A second line, or a failed run, is not an answer.
  fake.write("mainpid.out", "MainPID=4711\nMainPID=12\n");
  // Without a main pid or a PIDFile in this listing, the later sources give nothing, so the empty
  // result shows that the two-line output was refused.
  fake.show("LoadState=loaded\nActiveState=inactive\n");
  EXPECT_FALSE(Sd::get_pid_via_systemd("web2"));
  fake.write("mainpid.out", "MainPID=4711\n");
  fake.write("mainpid.sig", "KILL");
  EXPECT_FALSE(Sd::get_pid_via_systemd("web2"));
}

TEST(SystemdPid, ExitedUnitTakesItsControlGroupNotTheTitle) {
  FakeSystemctl fake;
  fake.write("mainpid.out", "MainPID=0\n");
  fake.show("LoadState=loaded\nActiveState=active\nSubState=exited\nMainPID=0\n");
  fake.write("status.out", kStatusReport);
  // MainPID=0 means no main process, so the search goes on to the status report and takes the
  // first control-group pid.
  EXPECT_EQ(Sd::get_pid_via_systemd("web2"), "5151");
  // A record given by the caller is used instead of a new listing.
  Sd::UnitProperties given{{"LoadState", "loaded"}, {"ActiveState", "active"},
                           {"MainPID", "321"}};
  // Drops the lines of the first call, which did make a listing, so that the search below sees the
  // second call only.
  fake.clear_log();
  EXPECT_EQ(Sd::get_pid_via_systemd("web2", &given), "321");
  EXPECT_EQ(fake.log().find(" show -p LoadState"), std::string::npos);
}

TEST(SystemdPid, PidFileOnlyWithAPlausibleLivePid) {
  FakeSystemctl fake;
  fake.write("mainpid.out", "MainPID=0\n");
  // A real child gives a live pid that is neither this process nor its parent. An ASSERT added
  // below would return before the child is killed and reaped.
  pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  std::string pidfile = fake.dir() + "/x.pid";
  fake.show("LoadState=loaded\nActiveState=inactive\nPIDFile=" + pidfile + "\n");
  // Only the first line counts, with blanks around the number allowed. Pid 1, this process and its
  // parent are refused even though they are alive; so are signs, hex, trailing letters and a
  // number too large for 64 bits.
  struct Case {
    std::string content;
    bool used;
  } cases[] = {
      {std::to_string(child) + "\n", true},
      {" " + std::to_string(child) + " \nextra\n", true},
      {"1\n", false},
      {std::to_string(::getpid()) + "\n", false},
      {std::to_string(::getppid()) + "\n", false},
      {std::to_string(child) + "abc\n", false},
      {"-" + std::to_string(child) + "\n", false},
      {"0x10\n", false},
      {"", false},
      {"99999999999999999999\n", false},
  };
  for (const auto& c : cases) {
    fake.write("x.pid", c.content);
    auto pid = Sd::get_pid_via_systemd("web2");
    EXPECT_EQ(pid.has_value(), c.used) << c.content;
    // EXPECT does not stop the test, so the pid is checked again before it is dereferenced.
    if (c.used && pid) {
      EXPECT_EQ(*pid, std::to_string(child));
    }
  }
  ::unlink(pidfile.c_str());
  // The child is still alive here, so the missing file alone accounts for the empty answer.
  EXPECT_FALSE(Sd::get_pid_via_systemd("web2"));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(SystemdPids, ControlGroupLines) {
  FakeSystemctl fake;
  fake.write("status.out", kStatusReport);
  EXPECT_EQ(Sd::get_pids_via_systemd("web2"), (std::vector<std::string>{"5151", "5152"}));
  EXPECT_NE(fake.log().find("LANG=C TZ=UTC status --lines=0 -- web2.service"), std::string::npos);

  fake.write("status.out",
             "Loaded: loaded\nCGroup: /x\n  1 a\n  2 b\n  no number\n  3 c\n");
  // The first line without a number ends the list, so 3 is not collected.
  EXPECT_EQ(Sd::get_pids_via_systemd("web2"), (std::vector<std::string>{"1", "2"}));
  fake.write("status.out", "Loaded: not-found (Reason: x)\nCGroup: /x\n  1 a\n");
  EXPECT_TRUE(Sd::get_pids_via_systemd("web2").empty());
  fake.write("status.out", "Active: inactive (dead)\nCGroup: /x\n  1 a\n");
  EXPECT_TRUE(Sd::get_pids_via_systemd("web2").empty());
  // Indented header lines are passed over, whatever their word.
  fake.write("status.out", "  Loaded: error\nCGroup: /x\n  7 a\n");
  EXPECT_EQ(Sd::get_pids_via_systemd("web2"), (std::vector<std::string>{"7"}));
  // A blank line ends the section too, here before its first pid.
  fake.write("status.out", "CGroup: /x\n\n  7 a\n");
  EXPECT_TRUE(Sd::get_pids_via_systemd("web2").empty());
}

TEST(SystemdCodeAndSignal, MainPidLineOfTheHeader) {
  FakeSystemctl fake;
  fake.write("status.out",
             "x web.service\n     Active: failed (Result: signal)\n"
             "   Main PID: 812 (code=killed, signal=TERM)\n\n   Main PID: 1 (code=exited)\n");
  auto cs = Sd::get_code_and_signal_via_systemd("web");
  // The indented Active line is read here, unlike in the pid list. The header ends at the blank
  // line, so the second Main PID line cannot replace "killed" with "exited".
  EXPECT_EQ(cs.active_state, "failed");
  EXPECT_EQ(cs.code, "killed");
  EXPECT_EQ(cs.signal, "TERM");
  fake.write("status.out", "Active: active (running)\nMain PID: 812 (web)\n");
  cs = Sd::get_code_and_signal_via_systemd("web");
  EXPECT_EQ(cs.active_state, "active");
  EXPECT_FALSE(cs.code);
  EXPECT_FALSE(cs.signal);
}

TEST(SystemdStopRestart, RunsOnlyForLoadedUnits) {
  FakeSystemctl fake;
  fake.show("LoadState=not-found\n");
  EXPECT_FALSE(Sd::stop_via_systemd("web"));
  auto r = Sd::restart_via_systemd("web");
  EXPECT_FALSE(r.active_state || r.main_pid);
  EXPECT_EQ(fake.log().find("restart"), std::string::npos);
  EXPECT_EQ(fake.log().find("stop"), std::string::npos);

  fake.show("LoadState=loaded\nActiveState=active\nMainPID=10\n");
  // Takes over as the listing once stop has run, so "inactive" below proves that the state is read
  // again after the stop and not reported from before it.
  fake.write("stop.after", "LoadState=loaded\nActiveState=inactive\nMainPID=0\n");
  EXPECT_EQ(Sd::stop_via_systemd("web.service"), "inactive");
  EXPECT_NE(fake.log().find("stop --no-ask-password -- web.service\n"), std::string::npos) << fake.log();
  EXPECT_EQ(Sd::get_status_via_systemd("web"), "inactive");
}

TEST(SystemdStopRestart, FailedOrKilledRestartGivesNoPid) {
  FakeSystemctl fake;
  fake.show("LoadState=loaded\nActiveState=active\nMainPID=10\n");
  fake.write("restart.after", "LoadState=loaded\nActiveState=active\nMainPID=11\n");
  auto ok = Sd::restart_via_systemd("web");
  EXPECT_EQ(ok.active_state, "active");
  EXPECT_EQ(ok.main_pid, "11");
  EXPECT_NE(fake.log().find("restart --no-ask-password -- web.service\n"), std::string::npos);

  fake.write("restart.rc", "1");
  fake.write("restart.after", "LoadState=loaded\nActiveState=failed\nMainPID=0\n");
  auto failed = Sd::restart_via_systemd("web");
  EXPECT_EQ(failed.active_state, "failed");
  EXPECT_FALSE(failed.main_pid);

  ::unlink((fake.dir() + "/restart.rc").c_str());
  // The exit-status file is removed first, so that the signal is the only cause of failure.
  fake.write("restart.sig", "TERM");
  // The listing offers MainPID 12, yet no pid may be returned: that depends on how the restart run
  // ended, while the state is still reported.
  fake.show("LoadState=loaded\nActiveState=active\nMainPID=12\n");
  auto killed = Sd::restart_via_systemd("web");
  EXPECT_EQ(killed.active_state, "active");
  EXPECT_FALSE(killed.main_pid);
}

TEST(SystemdRun, WaitStatusOrMinusOne) {
  FakeSystemctl fake;
  fake.write("reload.rc", "3");
  int st = Sd::_run_systemctl({"reload", "--", "x.service"});
  // The result is a raw wait status, not an exit code, and WEXITSTATUS has a meaning only after
  // WIFEXITED holds.
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 3);
  EXPECT_FALSE(Sd::exited_ok(st));
  EXPECT_TRUE(Sd::exited_ok(Sd::_run_systemctl({"start", "--", "x.service"})));
  Sd::gl_systemctl_binary = "/nonexistent/systemctl";
  // A program that cannot be started gives -1 in place of a wait status.
  EXPECT_EQ(Sd::_run_systemctl({"start"}), -1);
}

}  // namespace
