#include "servicemanager/systemd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "servicemanager/action_fakes.h"
#include "svcbounce/fake_systemctl.h"

namespace {

namespace SM = Zembra::ServiceManager;
using SM::Manager::Systemd;
using Zembra::Test::FakeLibrary;
using Zembra::Test::FakeSystemctl;

// The control group of this process, as /proc shows it.
std::string own_control_group() {
  std::ifstream in("/proc/self/cgroup");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("0::")) return line.substr(3);
  }
  return "";
}

// A control-group tree of our own in place of /sys/fs/cgroup: the group
// /web.slice is empty, its sub-group holds pid 4711.
class FakeCgroupRoot {
 public:
  FakeCgroupRoot() {
    char tmpl[] = "/tmp/cgroup-root.XXXXXX";
    root_ = ::mkdtemp(tmpl);
    saved_ = Systemd::gl_cgroup_root;
    Systemd::gl_cgroup_root = root_;
    ::mkdir((root_ + "/web.slice").c_str(), 0755);
    ::mkdir((root_ + "/web.slice/sub").c_str(), 0755);
    std::ofstream(root_ + "/web.slice/cgroup.procs") << "";
    std::ofstream(root_ + "/web.slice/sub/cgroup.procs") << "4711\n";
  }
  ~FakeCgroupRoot() {
    Systemd::gl_cgroup_root = saved_;
    (void)::system(("rm -rf " + root_).c_str());
  }

 private:
  std::string root_, saved_;
};

// A child that ends after MS milliseconds and is reaped at once, as
// systemd reaps a unit's main process.
class EndingChild {
 public:
  explicit EndingChild(int ms) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::usleep(ms * 1000);
      ::_exit(0);
    }
    reaper_ = std::thread([p = pid_] { ::waitpid(p, nullptr, 0); });
  }
  ~EndingChild() {
    ::kill(pid_, SIGKILL);
    reaper_.join();
  }
  std::string pid() const { return std::to_string(pid_); }

 private:
  pid_t pid_;
  std::thread reaper_;
};

class SystemdManagerTest : public ::testing::Test {
 protected:
  FakeLibrary lib;
  FakeSystemctl fake;
  std::unique_ptr<SM::Base> srv;
  void SetUp() override {
    SM::RunContext::set_restart_library(&lib);
    SM::RunContext::set_parent_pid(4242);
    srv = SM::Base::create<SM::Base>({{"service", "web"}, {"pidfile", "/run/web.pid"}});
  }
  void TearDown() override {
    srv.reset();
    SM::RunContext::set_restart_library(nullptr);
    SM::RunContext::reset_parent_pid();
  }
  // The systemctl calls, without the environment part of the log lines.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::istringstream in(fake.log());
    for (std::string line; std::getline(in, line);) {
      auto pos = line.find(' ', line.find("TZ="));
      out.push_back(line.substr(pos + 1));
    }
    return out;
  }
  static SM::UnitRecord record(const std::string& active, const std::string& type = "simple") {
    return {{"ActiveState", active}, {"Type", type}, {"LoadState", "loaded"}};
  }
};

TEST(SystemdManagerUnitName, SuffixAndType) {
  EXPECT_EQ(Systemd::unit_name("web"), "web.service");
  EXPECT_EQ(Systemd::unit_name("web.service"), "web.service");
  EXPECT_EQ(Systemd::unit_name("web", "socket"), "web.socket");
  EXPECT_EQ(Systemd::unit_name("web.socket", "socket"), "web.socket");
}

TEST_F(SystemdManagerTest, RefusedUnderInitOrWithoutAService) {
  SM::RunContext::set_parent_pid(1);
  EXPECT_THROW(Systemd("web", {}), std::runtime_error);
  SM::RunContext::set_parent_pid(4242);
  EXPECT_THROW(Systemd("", {}), std::runtime_error);
}

TEST_F(SystemdManagerTest, StartRestartsTheUnit) {
  Systemd m("web", record("active"));
  EXPECT_TRUE(m.start(*srv));
  fake.write("restart.rc", "1");
  fake.write("restart.out", "Job for web.service failed.\n");
  EXPECT_FALSE(m.start(*srv));
  EXPECT_EQ(calls(), (std::vector<std::string>{"restart --no-ask-password -- web.service",
                                               "restart --no-ask-password -- web.service"}));
}

TEST_F(SystemdManagerTest, StopAndReloadFailWhenKilledOrNonZero) {
  Systemd m("web.service", record("active"));
  EXPECT_TRUE(m.stop(*srv));
  lib.unit_state = {{"ActiveState", "active"}, {"MainPID", std::to_string(::getpid())}};
  EXPECT_TRUE(m.reload(*srv));
  lib.unit_state = {{"ActiveState", "inactive"}};
  EXPECT_TRUE(m.stop(*srv, "socket"));
  EXPECT_EQ(calls(), (std::vector<std::string>{"stop --no-ask-password -- web.service",
                                               "reload --no-ask-password -- web.service",
                                               "stop --no-ask-password -- web.service.socket"}));
  for (const char* what : {"rc", "sig"}) {
    fake.write(std::string("stop.") + what, what == std::string("rc") ? "5" : "TERM");
    fake.write(std::string("reload.") + what, what == std::string("rc") ? "5" : "KILL");
    EXPECT_FALSE(m.stop(*srv)) << what;
    EXPECT_FALSE(m.reload(*srv)) << what;
    ::unlink((fake.dir() + "/stop." + what).c_str());
    ::unlink((fake.dir() + "/reload." + what).c_str());
  }
}

TEST_F(SystemdManagerTest, NoSystemctlNoSuccess) {
  Systemd m("web", record("active"));
  Systemd::gl_systemctl_binary = fake.dir() + "/no-systemctl";
  EXPECT_FALSE(m.start(*srv));
  EXPECT_FALSE(m.stop(*srv));
  EXPECT_FALSE(m.reload(*srv));
  EXPECT_FALSE(Systemd::_systemctl_is_active("web"));
}

TEST_F(SystemdManagerTest, ActiveStateRechecksOnlyWhenItChanged) {
  // Remembered and live agree: one question.
  Systemd agree("web", record("active"));
  EXPECT_TRUE(agree.is_active(*srv));
  EXPECT_EQ(calls(), std::vector<std::string>{"is-active --quiet -- web.service"});

  // Was active, is not: one more look a second later.
  fake.clear_log();
  fake.write("is-active.rc", "3");
  Systemd went_down("web", record("active"));
  EXPECT_FALSE(went_down.is_active(*srv));
  EXPECT_EQ(calls().size(), 2u);

  // Was inactive, is active: it must stay so for two more looks.
  fake.clear_log();
  ::unlink((fake.dir() + "/is-active.rc").c_str());
  Systemd came_up("web", record("inactive"));
  EXPECT_TRUE(came_up.is_active(*srv));
  EXPECT_EQ(calls().size(), 3u);

  // A killed systemctl is no answer of "active".
  fake.clear_log();
  fake.write("is-active.sig", "TERM");
  EXPECT_FALSE(Systemd::_systemctl_is_active("web"));
}

TEST_F(SystemdManagerTest, StatusTextOfTheUnitsProcesses) {
  // An active-only unit: the running check with the pid file alone.
  Systemd oneshot("web", record("active", "oneshot"));
  lib.status_text = "web is running\n";
  EXPECT_EQ(oneshot.status_helper(*srv), "web is running\n");
  ASSERT_EQ(lib.checks.size(), 1u);
  EXPECT_EQ(lib.checks[0].pidfile, "/run/web.pid");
  EXPECT_EQ(lib.checks[0].pid, "");
  EXPECT_EQ(fake.log(), "");

  // Not active: no text, no running check.
  lib.checks.clear();
  fake.write("is-active.rc", "3");
  Systemd inactive("web", record("inactive"));
  EXPECT_EQ(inactive.status_helper(*srv), "");
  EXPECT_TRUE(lib.checks.empty());
  ::unlink((fake.dir() + "/is-active.rc").c_str());

  // The main pid, checked with the systemd method word.
  Systemd m("web", record("active"));
  lib.main_pid = "321";
  lib.text_for_pid = {{"321", "web 321\n"}, {"7", "web 7\n"}, {"8", "web 8\n"}};
  EXPECT_EQ(m.status_helper(*srv), "web 321\n");
  EXPECT_EQ(lib.checks.back().pid, "321");
  EXPECT_EQ(lib.checks.back().check_method, "systemd");
  EXPECT_EQ(lib.checks.back().user, "root");

  // No main pid: every process of the control group, in order.
  lib.main_pid = std::nullopt;
  lib.cgroup_pids = {"7", "9", "8"};
  lib.text_for_pid["9"] = "";
  EXPECT_EQ(m.status_helper(*srv), "web 7\nweb 8\n");
}

TEST_F(SystemdManagerTest, StrayProcessesKilledBeforeTheSecondTryOnly) {
  auto with_rules = SM::Base::create<SM::Base>({{"service", "web"}, {"doomed_rules", "webd"}});
  Systemd m("web", record("active"));
  m.restart_attempt(*with_rules, 2);
  m.restart_attempt(*srv, 1);
  EXPECT_TRUE(lib.doomed.empty());
  m.restart_attempt(*with_rules, 1);
  EXPECT_EQ(lib.doomed, std::vector<std::vector<std::string>>{{"webd"}});
}

// After systemctl's stop the unit must be down: inactive or failed, no job,
// its former main process gone, and nothing left in its control group
// unless its kill mode leaves processes behind by design.
TEST_F(SystemdManagerTest, AStopCountsOnlyWhenTheUnitIsDown) {
  FakeCgroupRoot cgroups;
  const std::string self = std::to_string(::getpid());
  const std::string own_group = own_control_group();
  ASSERT_NE(own_group, "");
  // Ends half a second after its stop, well within its stop time-out.
  EndingChild ending(500);
  struct Case {
    const char* what;
    SM::UnitRecord before, after;
    bool down;
  };
  const SM::UnitRecord quiet = {{"ActiveState", "active"}};
  const SM::UnitRecord asked_to_end = {{"ActiveState", "inactive"}, {"KillMode", "none"},
                                       {"ExecStop", "{ path"}, {"TimeoutStopUSec", "5s"}};
  SM::UnitRecord asked_in_vain = asked_to_end;
  asked_in_vain["TimeoutStopUSec"] = "600ms";
  const std::vector<Case> cases = {
      {"inactive, nothing left", quiet, {{"ActiveState", "inactive"}}, true},
      {"failed, nothing left", quiet, {{"ActiveState", "failed"}}, true},
      {"still active", quiet, {{"ActiveState", "active"}}, false},
      {"deactivating", quiet, {{"ActiveState", "deactivating"}}, false},
      {"a job pending", quiet, {{"ActiveState", "inactive"}, {"Job", "17"}}, false},
      {"main process survived", {{"MainPID", self}}, {{"ActiveState", "inactive"}, {"KillMode", "none"}}, false},
      {"processes left in the group", quiet,
       {{"ActiveState", "failed"}, {"KillMode", "control-group"}, {"ControlGroup", "/web.slice"}}, false},
      {"left by design", quiet,
       {{"ActiveState", "inactive"}, {"KillMode", "process"}, {"ControlGroup", "/web.slice"}}, true},
      {"no answer", quiet, {}, false},
      // systemd has let go of the main process that KillMode=none kept
      // (MainPID 0), but it is still the unit's own.
      {"kept main process, a second stop",
       {{"ActiveState", "inactive"}, {"MainPID", "0"}, {"ExecMainPID", self}, {"ControlGroup", own_group}},
       {{"ActiveState", "inactive"}, {"KillMode", "none"}}, false},
      {"last main pid now another unit's",
       {{"ActiveState", "inactive"}, {"MainPID", "0"}, {"ExecMainPID", self}, {"ControlGroup", "/other.slice"}},
       {{"ActiveState", "inactive"}, {"KillMode", "none"}}, true},
      {"ExecStop asked the main process to end, and it did", {{"MainPID", ending.pid()}}, asked_to_end, true},
      {"ExecStop asked the main process to end, in vain", {{"MainPID", self}}, asked_in_vain, false},
  };
  for (const auto& c : cases) {
    lib.unit_states = {c.before, c.after, c.after};
    Systemd m("web", record("active"));
    EXPECT_EQ(m.stop(*srv), c.down) << c.what;
  }
  // A refused stop is a failure before any state is read.
  fake.write("stop.rc", "1");
  lib.unit_states = {quiet, {{"ActiveState", "inactive"}}};
  Systemd refused("web", record("active"));
  EXPECT_FALSE(refused.stop(*srv));
}

// Only an inactive or failed unit with no job pending and nothing of it
// left running is down for good: the test of a stop's own success.
TEST_F(SystemdManagerTest, DownMeansNothingOnItsWayUp) {
  FakeCgroupRoot cgroups;
  const std::string self = std::to_string(::getpid());
  const std::string own_group = own_control_group();
  ASSERT_NE(own_group, "");
  const std::vector<std::pair<SM::UnitRecord, bool>> cases = {
      {{{"ActiveState", "inactive"}, {"Job", ""}}, true},
      {{{"ActiveState", "failed"}}, true},
      {{{"ActiveState", "inactive"}, {"Job", "212"}}, false},
      {{{"ActiveState", "activating"}, {"SubState", "auto-restart"}}, false},
      {{{"ActiveState", "activating"}, {"SubState", "start-pre"}, {"Job", "9"}}, false},
      {{{"ActiveState", "active"}}, false},
      // After a stop that left them running.
      {{{"ActiveState", "inactive"}, {"MainPID", "0"}, {"ExecMainPID", self}, {"KillMode", "none"},
        {"ControlGroup", own_group}},
       false},
      {{{"ActiveState", "failed"}, {"KillMode", "control-group"}, {"ControlGroup", "/web.slice"}}, false},
      // The last main pid, now a process of another group: not the unit's.
      {{{"ActiveState", "inactive"}, {"MainPID", "0"}, {"ExecMainPID", self}, {"ControlGroup", "/other.slice"}},
       true},
  };
  for (const auto& [state, down] : cases) {
    lib.unit_state = state;
    Systemd m("web", record("inactive"));
    EXPECT_EQ(m.is_down(*srv), std::optional<bool>(down)) << state.at("ActiveState");
  }
  lib.unit_state = {};
  Systemd unknown("web", record("inactive"));
  EXPECT_EQ(unknown.is_down(*srv), std::nullopt);
}

// A unit that was active when the manager was chosen gets, after a start,
// the same re-checks as one that was down; its old main process is no
// sign of the new one.
TEST_F(SystemdManagerTest, EveryStartIsFollowedByTheSettleCheck) {
  Systemd m("web", record("active"));
  lib.unit_state = {{"ActiveState", "active"}, {"MainPID", "321"}};
  ASSERT_TRUE(m.start(*srv));
  fake.clear_log();
  EXPECT_TRUE(m.is_active(*srv));
  EXPECT_EQ(calls().size(), 3u) << "two more looks after the start";
  fake.clear_log();
  EXPECT_TRUE(m.is_active(*srv));
  EXPECT_EQ(calls().size(), 1u) << "settled: back to the remembered state";

  // Still the main pid from before the start: not up.
  ASSERT_TRUE(m.start(*srv));
  lib.main_pid = "321";
  lib.text_for_pid = {{"321", "web 321\n"}, {"322", "web 322\n"}};
  EXPECT_EQ(m.status_helper(*srv), "");
  lib.main_pid = "322";
  EXPECT_EQ(m.status_helper(*srv), "web 322\n");
}

// The settle after a start sees one process: the same main pid and the
// same restart count at its first and its last look.
TEST_F(SystemdManagerTest, TheSettleSeesOneProcess) {
  struct Case {
    const char* what;
    SM::UnitRecord first, last;
    bool active;
  };
  const std::vector<Case> cases = {
      {"one process", {{"MainPID", "321"}, {"NRestarts", "2"}}, {{"MainPID", "321"}, {"NRestarts", "2"}}, true},
      {"a crash loop", {{"MainPID", "321"}, {"NRestarts", "0"}}, {{"MainPID", "325"}, {"NRestarts", "2"}}, false},
      {"restarted under the same pid", {{"MainPID", "321"}, {"NRestarts", "0"}},
       {{"MainPID", "321"}, {"NRestarts", "1"}}, false},
      {"no answer", {}, {{"MainPID", "321"}, {"NRestarts", "0"}}, false},
  };
  for (const auto& c : cases) {
    Systemd m("web", record("inactive"));
    lib.unit_states = {{{"MainPID", "0"}}, c.first, c.last};
    ASSERT_TRUE(m.start(*srv));
    EXPECT_EQ(m.is_active(*srv), c.active) << c.what;
  }
}

// A reload counts only when the service lived through it: still active,
// not restarted by systemd and, where it had a main process, with a live
// one (the same, or the fresh copy that systemd followed), also a second
// later.
TEST_F(SystemdManagerTest, AReloadCountsOnlyWhenTheServiceLivedThroughIt) {
  const std::string main_pid = std::to_string(::getpid());
  EndingChild fresh(60000);  // the copy that took over, running
  EndingChild ended(0);      // one that has ended and been reaped
  for (int i = 0; i < 500 && ::kill(std::stoi(ended.pid()), 0) == 0; ++i) ::usleep(10000);
  const SM::UnitRecord up = {{"ActiveState", "active"}, {"MainPID", main_pid}, {"NRestarts", "0"}};
  const SM::UnitRecord moved = {{"ActiveState", "active"}, {"MainPID", fresh.pid()}, {"NRestarts", "0"}};
  const SM::UnitRecord no_main = {{"ActiveState", "active"}, {"MainPID", "0"}, {"NRestarts", "0"}};
  struct Case {
    const char* what;
    SM::UnitRecord before;
    std::vector<SM::UnitRecord> looks;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"the same process", up, {up, up}, true},
      {"no main process, still active", no_main, {no_main, no_main}, true},
      {"ended by the reload", up, {{{"ActiveState", "inactive"}, {"SubState", "dead"}}}, false},
      {"ended a moment later", up, {up, {{"ActiveState", "failed"}}}, false},
      {"a new main process that runs", up, {moved, moved}, true},
      {"a new main process that has ended", up,
       {{{"ActiveState", "active"}, {"MainPID", ended.pid()}, {"NRestarts", "0"}}}, false},
      {"no main process any more, still active", up, {no_main}, false},
      {"a new main process, restarted by systemd", up,
       {{{"ActiveState", "active"}, {"MainPID", fresh.pid()}, {"NRestarts", "1"}}}, false},
      {"restarted by systemd", up, {{{"ActiveState", "active"}, {"MainPID", main_pid}, {"NRestarts", "1"}}}, false},
      {"no answer", up, {{}}, false},
  };
  for (const auto& c : cases) {
    lib.unit_states = {c.before};
    lib.unit_states.insert(lib.unit_states.end(), c.looks.begin(), c.looks.end());
    lib.unit_state = c.looks.back();
    Systemd m("web", record("active"));
    EXPECT_EQ(m.reload(*srv), c.ok) << c.what;
  }
}

TEST_F(SystemdManagerTest, AMaskedOrUnloadableUnitCannotBeStarted) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"loaded", ""},
      {"masked", "its unit is masked"},
      {"not-found", "its unit does not load: not-found"},
      {"bad-setting", "its unit does not load: bad-setting"},
      {"", ""},  // no answer: nothing speaks against the start
  };
  for (const auto& [load, why] : cases) {
    lib.unit_state = {{"LoadState", load}, {"ActiveState", "active"}};
    Systemd m("web", record("active"));
    EXPECT_EQ(m.cannot_start(*srv), why) << load;
  }
}

TEST(SystemdManagerTimespan, AsSystemctlShowsThem) {
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"1min 30s", 90},  {"7s", 7},          {"500ms", 0.5},        {"1h 2min 3s", 3723},
      {"1.5s", 1.5},     {"250us", 0.00025}, {"2d", 172800},        {"0", 0},
      {"infinity", std::nullopt}, {"", std::nullopt}, {"5 parsecs", std::nullopt}, {"1..5s", std::nullopt},
  };
  for (const auto& [text, seconds] : cases) {
    auto got = Systemd::_timespan_seconds(text);
    ASSERT_EQ(got.has_value(), seconds.has_value()) << text;
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *seconds) << text;
    }
  }
}

}  // namespace
