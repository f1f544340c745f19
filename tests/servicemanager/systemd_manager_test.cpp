#include "servicemanager/systemd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

}  // namespace
