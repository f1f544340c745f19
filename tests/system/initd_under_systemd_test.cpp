// A unit whose start command is the restart command itself: started by
// systemd (parent init), the command takes the init-script road for the
// service and becomes the service's program, so that the unit's main
// process is the daemon and no startup log is written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "data/panel_paths.h"
#include "system/system_support.h"

namespace {

using namespace SystemSupport;

const std::string kSbin(Zembra::PanelPaths::BIN_DIR);  // where the install puts the command

// Procfs ends each argument with a NUL byte. These become spaces here, so the arguments sleep and
// infinity read as "sleep infinity " and can be searched as one phrase. A process that is gone
// gives an empty string.
std::string cmdline(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/cmdline");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  for (char& c : s) c = c == '\0' ? ' ' : c;
  return s;
}

TEST(InitdUnderSystemd, TheCommandBecomesTheProgramOfTheUnit) {
  run_timeout = 120;
  Ran inst = run("/usr/bin/cmake", {"--install", env("ZEMBRA_BUILD_DIR"), "--prefix", "/usr/local"});
  ASSERT_EQ(inst.status, 0) << inst.err;
  const std::string modules = "/var/zembra/custom_modules/Zembra/ServiceManager/Services";
  // Parents come before their children because mkdir creates one level at a time. Its result is
  // not checked, so directories that already exist are no obstacle.
  for (const char* d : {"/usr/local/zembra", "/usr/local/zembra/logs", "/usr/local/libexec", "/var/zembra",
                        "/var/zembra/custom_modules", "/var/zembra/custom_modules/Zembra",
                        "/var/zembra/custom_modules/Zembra/ServiceManager", modules.c_str(), "/etc/zembra",
                        "/etc/zembra/monvexd.d"}) {
    ::mkdir(d, 0755);
  }
  std::ofstream("/etc/zembra/monvexd.d/zinitd") << "";
  ASSERT_EQ(run("/bin/cp", {env("ZEMBRA_BUILD_DIR") + "/fixture-modules/Zembra/ServiceManager/Services/Zinitd.so",
                            modules + "/"}).status, 0);
  ASSERT_EQ(run("/usr/bin/install", {"-m", "0755", env("ZEMBRA_SOURCE_DIR") + "/tests/system/fixtures/zfixture-daemon",
                                     "/usr/local/libexec/zfixture-daemon"}).status, 0);
  ::symlink((kSbin + "/svcbounce_base").c_str(), (kSbin + "/svcbounce_zinitd").c_str());
  // The temporary stream is closed at the end of this statement, so the whole unit is written out
  // before daemon-reload reads it.
  std::ofstream("/etc/systemd/system/zinitd.service")
      << "[Unit]\nDescription=svcbounce fixture started through the command\n\n"
      << "[Service]\nType=simple\nExecStart=" << kSbin << "/svcbounce_zinitd\n";
  ASSERT_EQ(run("/usr/bin/systemctl", {"daemon-reload"}).status, 0);
  ::unlink("/usr/local/zembra/logs/startup/zinitd");

  Ran start = run("/usr/bin/systemctl", {"start", "zinitd"});
  ASSERT_EQ(start.status, 0) << start.err;
  std::string main_pid;
  // With Type=simple, systemctl start can return before the command has turned into the daemon, so
  // the main process is polled 100 times at 0.1 s, about 10 s in all. Running out fails nothing
  // here; the expectations below then report the last pid seen.
  for (int i = 0; i < 100; ++i) {
    main_pid = show("zinitd.service", "MainPID");
    // systemd gives 0 as MainPID while a unit has no main process.
    if (main_pid != "0" && cmdline(main_pid).find("sleep") != std::string::npos) break;
    ::usleep(100000);
  }
  EXPECT_EQ(show("zinitd.service", "ActiveState"), "active");
  EXPECT_NE(cmdline(main_pid).find("sleep infinity"), std::string::npos)
      << "main pid " << main_pid << ": " << cmdline(main_pid);
  // An older startup log was unlinked ahead of the start, so a file found here would come from
  // this start.
  struct stat st{};
  EXPECT_NE(::stat("/usr/local/zembra/logs/startup/zinitd", &st), 0) << "no startup log under systemd";
  run("/usr/bin/systemctl", {"stop", "zinitd"});
}

}  // namespace
