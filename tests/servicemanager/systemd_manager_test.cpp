#include "servicemanager/systemd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "servicemanager/action_fakes.h"
#include "svcbounce/fake_systemctl.h"

namespace {

namespace SM = Zembra::ServiceManager;
using SM::Manager::Systemd;
using Zembra::Test::FakeLibrary;
using Zembra::Test::FakeSystemctl;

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
  EXPECT_TRUE(m.reload(*srv));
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
  char tmpl[] = "/tmp/cgroup-root.XXXXXX";
  std::string root = ::mkdtemp(tmpl);
  std::string saved_root = Systemd::gl_cgroup_root;
  Systemd::gl_cgroup_root = root;
  ::mkdir((root + "/web.slice").c_str(), 0755);
  ::mkdir((root + "/web.slice/sub").c_str(), 0755);
  std::ofstream(root + "/web.slice/cgroup.procs") << "";
  std::ofstream(root + "/web.slice/sub/cgroup.procs") << "4711\n";
  const std::string self = std::to_string(::getpid());
  struct Case {
    const char* what;
    SM::UnitRecord before, after;
    bool down;
  };
  const SM::UnitRecord quiet = {{"ActiveState", "active"}};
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
  };
  for (const auto& c : cases) {
    lib.unit_states = {c.before, c.after};
    Systemd m("web", record("active"));
    EXPECT_EQ(m.stop(*srv), c.down) << c.what;
  }
  // A refused stop is a failure before any state is read.
  fake.write("stop.rc", "1");
  lib.unit_states = {quiet, {{"ActiveState", "inactive"}}};
  Systemd refused("web", record("active"));
  EXPECT_FALSE(refused.stop(*srv));
  Systemd::gl_cgroup_root = saved_root;
  ::system(("rm -rf " + root).c_str());
}

// Only an inactive or failed unit with no job pending is down for good.
TEST_F(SystemdManagerTest, DownMeansNothingOnItsWayUp) {
  const std::vector<std::pair<SM::UnitRecord, bool>> cases = {
      {{{"ActiveState", "inactive"}, {"Job", ""}}, true},
      {{{"ActiveState", "failed"}}, true},
      {{{"ActiveState", "inactive"}, {"Job", "212"}}, false},
      {{{"ActiveState", "activating"}, {"SubState", "auto-restart"}}, false},
      {{{"ActiveState", "activating"}, {"SubState", "start-pre"}, {"Job", "9"}}, false},
      {{{"ActiveState", "active"}}, false},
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

}  // namespace
