// The command as systemd runs it: a stop that init runs for a unit whose
// main process was ended by TERM or KILL is recognised, warned about and
// ends with status 0, before any service object or lock exists.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "data/panel_paths.h"
#include "system/system_support.h"

namespace {

using SystemSupport::Ran;
using SystemSupport::run;
using SystemSupport::run_timeout;
using SystemSupport::systemctl;

const std::string kSbin(Zembra::PanelPaths::BIN_DIR);

std::string show(const std::string& unit, const std::string& property) {
  std::string v = systemctl({"show", "--value", "-p", property, "--", unit}).all();
  while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
  return v;
}

}  // namespace

TEST(CommandUnderSystemd, StopOfAUnitKilledByTermOrKill) {
  run_timeout = 120;
  const char* build = std::getenv("ZEMBRA_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  ASSERT_EQ(run("/usr/bin/cmake", {"--install", build}).status, 0);
  const std::string cmd = kSbin + "/svcbounce_zkilled";
  ::symlink((kSbin + "/svcbounce_base").c_str(), cmd.c_str());
  std::ofstream("/etc/systemd/system/zkilled.service")
      << "[Service]\nType=simple\nExecStart=/bin/sleep 1000\n"
      << "ExecStopPost=" << cmd << " --systemd-service=zkilled --stop\n";
  ASSERT_EQ(systemctl({"daemon-reload"}).status, 0);

  for (const char* sig : {"KILL", "TERM"}) {
    SCOPED_TRACE(sig);
    ASSERT_EQ(systemctl({"start", "zkilled"}).status, 0);
    std::string pid = show("zkilled", "MainPID");
    ASSERT_GT(std::stoi(pid), 1);
    ASSERT_EQ(::kill(std::stoi(pid), std::string(sig) == "KILL" ? SIGKILL : SIGTERM), 0);
    std::string state;
    for (int i = 0; i < 200; ++i) {
      state = show("zkilled", "ActiveState");
      if (state != "active" && state != "deactivating") break;
      ::usleep(50000);
    }
    // ExecStopPost ran the command and it ended with status 0 (a failed
    // unit keeps the record; an inactive one is unloaded with it).
    if (state == "failed") {
      std::string post = show("zkilled", "ExecStopPost");
      EXPECT_NE(post.find("code=exited ; status=0 "), std::string::npos) << post;
    }
    ::usleep(300000);
    Ran journal = run("/usr/bin/journalctl", {"--no-pager", "-u", "zkilled"});
    EXPECT_NE(journal.all().find(std::string("ended by the signal ") + sig), std::string::npos) << journal.all();
    systemctl({"reset-failed", "zkilled"});
  }
}
