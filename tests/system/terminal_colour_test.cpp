// The installed command on a terminal: a default install puts it in the
// panel's program directory, where the colour rule looks, so a run whose
// standard input is a terminal colours its messages; the same program run
// from anywhere else does not.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "data/load_module_custom.h"
#include "data/panel_paths.h"
#include "system/system_support.h"

namespace fs = std::filesystem;

namespace {

const std::string kBinDir(Zembra::PanelPaths::BIN_DIR);

struct TtyRun {
  int status = -1;  // exit code, or 128 + signal
  std::string out;  // all that the program wrote to the terminal
};

// Runs `exe` with argv[0] = `name` on a new pseudo-terminal (standard
// input, output and error) and reads what it writes until it ends.
TtyRun run_on_terminal(const std::string& exe, const std::string& name) {
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    ::setenv("TERM", "xterm-256color", 1);
    ::execl(exe.c_str(), name.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The terminal reads as ended (EIO) once the program and every holder of
  // the terminal have gone.  The program leads a session, so its process
  // group is what a bound ends.
  SystemSupport::Ran ran = SystemSupport::finish_child({pid, master, -1});
  return {ran.status, ran.out};
}

}  // namespace

TEST(InstalledCommand, ColoursOnATerminal) {
  const char* build = std::getenv("ZEMBRA_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  // The default install, as a user runs it.
  SystemSupport::Ran inst = SystemSupport::run("/usr/bin/cmake", {"--install", build});
  ASSERT_EQ(inst.status, 0) << SystemSupport::describe(inst);
  ASSERT_TRUE(fs::is_regular_file(kBinDir + "/svcbounce_base"));
  ASSERT_TRUE(fs::is_symlink(kBinDir + "/svcbounce_memcached"));

  // The fixture class, whose stop succeeds as its mode file says.
  const std::string dest = Zembra::LoadModule::Custom::_CUSTOM_MODULES_DIR + "/Zembra/ServiceManager/Services";
  fs::create_directories(dest);
  fs::copy_file(std::string(build) + "/fixture-modules/Zembra/ServiceManager/Services/Sbfixture.so",
                dest + "/Sbfixture.so", fs::copy_options::overwrite_existing);
  std::ofstream("/run/sbfixture.mode") << "ok\n";

  const std::string done = "sbfixture stopped successfully.";
  TtyRun installed = run_on_terminal(kBinDir + "/svcbounce_base", "stopsbfixture");
  EXPECT_EQ(installed.status, 0) << installed.out;
  auto at = installed.out.find(done);
  ASSERT_NE(at, std::string::npos) << installed.out;
  // The message is wrapped in a colour sequence and a reset.
  EXPECT_NE(installed.out.rfind("\x1b[", at), std::string::npos) << installed.out;
  EXPECT_NE(installed.out.find("\x1b[0m", at), std::string::npos) << installed.out;

  // The same program outside the panel's directory: no colour.
  fs::create_directories("/usr/local/bin");
  fs::copy_file(kBinDir + "/svcbounce_base", "/usr/local/bin/svcbounce_base",
                fs::copy_options::overwrite_existing);
  TtyRun elsewhere = run_on_terminal("/usr/local/bin/svcbounce_base", "stopsbfixture");
  EXPECT_EQ(elsewhere.status, 0) << elsewhere.out;
  EXPECT_NE(elsewhere.out.find(done), std::string::npos) << elsewhere.out;
  EXPECT_EQ(elsewhere.out.find("\x1b["), std::string::npos) << elsewhere.out;
}
