// Startup logs and the launches: where the output goes, what the child
// status says, and what the started program inherits.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "errors/exception.h"
#include "saferun/child_status.h"
#include "servicemanager/run_context.h"
#include "services/log.h"
#include "svcbounce/fake_systemctl.h"
#include "svcbounce/startup_log.h"
#include "support/child_wait.h"

namespace {

namespace SB = Zembra::SvcBounce;
namespace Log = Zembra::Services::Log;

// A missing file and an empty one both give an empty string, so tests that must tell them apart
// call stat.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test gets a temporary directory for its programs, with the log directory two levels below
// it. Neither level exists at first: a launch creates them, while tests that call the log
// functions directly make them first.
class StartupLogTest : public ::testing::Test {
 protected:
  Zembra::Test::FakeSystemctl systemctl;  // no unit for any service
  // Read when the fixture is built, before SetUp changes the global.
  std::string saved = Log::STARTUP_LOG_DIR;
  std::string dir;
  std::string bin;

  void SetUp() override {
    char tmpl[] = "/tmp/startup-log-test.XXXXXX";
    bin = ::mkdtemp(tmpl);
    dir = bin + "/logs/startup";
    Log::STARTUP_LOG_DIR = dir;
    // Must not be 1: for a service with a unit, that would make the launch replace the test
    // program itself.
    Zembra::ServiceManager::RunContext::set_parent_pid(4242);
    // Prints what a launch hands over: the arguments, both streams, any line on standard input,
    // the open descriptors with their targets, and the session id, which is field 6 of
    // /proc/PID/stat.
    program("report", "#!/bin/sh\n"
                      "echo \"out $*\"\n"
                      "echo err >&2\n"
                      "read -r line && echo \"stdin: $line\"\n"
                      "ls -l /proc/$$/fd\n"
                      "echo \"sid: $(cut -d' ' -f6 /proc/$$/stat) pid: $$\"\n"
                      "exit ${EXIT_WITH:-0}\n");
    program("three", "#!/bin/sh\necho three\nexit 3\n");
  }
  void TearDown() override {
    Log::STARTUP_LOG_DIR = saved;
    Zembra::ServiceManager::RunContext::reset_parent_pid();
    (void)std::system(("rm -rf '" + bin + "'").c_str());
  }
  void program(const std::string& name, const std::string& text) const {
    // The stream closes at the end of the statement. Running a script that is still open for
    // writing would fail.
    std::ofstream(bin + "/" + name) << text;
    ::chmod((bin + "/" + name).c_str(), 0755);
  }
  std::string log(const std::string& service = "websvc") const { return slurp(dir + "/" + service); }
};

TEST_F(StartupLogTest, WaitedLaunchWritesBothStreamsInANewSession) {
  // A descriptor of the command that the program must not inherit.
  const std::string marker = bin + "/inherited-marker";
  // Opened without O_CLOEXEC, so it would survive the exec unless the launch closes it. The
  // listing of descriptors would then show the file's name.
  int leak = ::open(marker.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(leak, 0);
  auto pid = SB::logged_startup("websvc", true, {bin + "/report", "a b", "c"}, {.wait = true});
  ASSERT_TRUE(pid);
  EXPECT_EQ(Zembra::SafeRun::last_child_status(), 0);
  std::string text = log();
  // Both streams go to one log, so "err" follows "out" in the order written.
  EXPECT_NE(text.find("out a b c\nerr\n"), std::string::npos) << text;
  // On the null device read meets the end of file at once and fails, so the echo after it does not
  // run.
  EXPECT_EQ(text.find("stdin:"), std::string::npos) << "standard input is the null device";
  EXPECT_EQ(text.find("inherited-marker"), std::string::npos) << text;
  ::close(leak);
  // The program leads a session of its own.
  auto at = text.find("sid: ");
  ASSERT_NE(at, std::string::npos);
  pid_t sid = 0, self = 0;
  std::sscanf(text.c_str() + at, "sid: %d pid: %d", &sid, &self);
  EXPECT_NE(sid, ::getsid(0));
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// Started by systemd (parent init) for a service with a unit: the process
// itself becomes the program; no child, no startup log.
TEST_F(StartupLogTest, UnderSystemdTheProcessBecomesTheProgram) {
  // The process is replaced only when the service has a unit and the parent pid is 1, so the test
  // sets up both.
  systemctl.show("LoadState=loaded\nActiveState=inactive\nSubState=dead\nMainPID=0\n"
                 "FragmentPath=/lib/systemd/system/websvc.service\nType=simple\n");
  // Writes the script's own pid. An exec keeps the pid, so finding the child's pid in the marker
  // proves that no further process was started.
  program("whoami", "#!/bin/sh\necho $$ > \"$1\"\n");
  const std::string marker = bin + "/ran-as";
  // The call does not return when it succeeds, so it needs a process of its own to give up. Exit
  // code 99 would mean that it came back.
  pid_t child = ::fork();
  if (child == 0) {
    Zembra::ServiceManager::RunContext::set_parent_pid(1);
    SB::logged_startup("websvc", true, {bin + "/whoami", marker}, {.wait = true});
    ::_exit(99);  // not replaced
  }
  std::optional<int> ended = Zembra::Test::wait_child(child, "the logged startup");
  ASSERT_TRUE(ended);
  int st = *ended;
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_EQ(slurp(marker), std::to_string(child) + "\n");
  struct stat sb{};
  EXPECT_NE(::stat((dir + "/websvc").c_str(), &sb), 0) << "no startup log";
}

TEST_F(StartupLogTest, WipeEmptiesTheLogAppendKeepsIt) {
  // The second argument says whether to empty the log first. The three launches leave one line,
  // then two, then one again.
  SB::logged_startup("websvc", true, {bin + "/three"}, {.wait = true});
  SB::logged_startup("websvc", false, {bin + "/three"}, {.wait = true});
  EXPECT_EQ(log(), "three\nthree\n");
  SB::logged_startup("websvc", true, {bin + "/three"}, {.wait = true});
  EXPECT_EQ(log(), "three\n");
}

TEST_F(StartupLogTest, WaitedLaunchLeavesTheExitCode) {
  auto pid = SB::logged_startup("websvc", true, {bin + "/three"}, {.wait = true});
  ASSERT_TRUE(pid);
  // Signal 0 only asks whether the process exists. A zombie would still answer 0, so -1 also shows
  // that the launch was reaped.
  EXPECT_EQ(::kill(*pid, 0), -1) << "the launch has ended";
  // The status has the layout of a wait status, with the exit code in the high byte: 3 is stored
  // as 768.
  EXPECT_EQ(Zembra::SafeRun::last_child_status() >> 8, 3);
}

TEST_F(StartupLogTest, AWaitedLaunchThatHangsIsStopped) {
  // The exec lets sleep take over the shell's pid, so a signal to the launched process ends the
  // sleep too.
  program("hang", "#!/bin/sh\necho hanging\nexec sleep 60\n");
  const double saved_limit = SB::gl_launch_time_limit;
  SB::gl_launch_time_limit = 0.5;
  const time_t begun = ::time(nullptr);
  auto pid = SB::logged_startup("websvc", true, {bin + "/hang"}, {.wait = true});
  // Restored before the assertions, because a failing ASSERT leaves the test at once.
  SB::gl_launch_time_limit = saved_limit;
  ASSERT_TRUE(pid);
  // The bound is loose because time() counts whole seconds, yet far below the 60 seconds of the
  // sleep.
  EXPECT_LT(::time(nullptr) - begun, 10);
  // The stop is reported as an exit code in the shell's manner, 128 + 15 = 143, and not as a raw
  // signal status.
  EXPECT_EQ(Zembra::SafeRun::last_child_status() >> 8, 128 + SIGTERM);
  EXPECT_NE(log().find("hanging\n"), std::string::npos);
  EXPECT_NE(log().find("did not finish within 0.5 seconds"), std::string::npos) << log();
}

TEST_F(StartupLogTest, WaitedLaunchOfANonExecutableRunsNothing) {
  std::ofstream(bin + "/plain") << "#!/bin/sh\necho ran\n";  // not executable
  // Puts a line in the log, so that finding it empty below shows that the refused launch still
  // wiped it.
  SB::logged_startup("websvc", false, {bin + "/three"}, {.wait = true});
  // A file without execute permission, a path that does not exist and a directory are all refused
  // alike.
  for (const std::string& path : {bin + "/plain", bin + "/missing", bin}) {
    // Cleared so that the status read below can only come from this launch.
    Zembra::SafeRun::set_last_child_status(0);
    EXPECT_FALSE(SB::logged_startup("websvc", true, {path}, {.wait = true}));
    EXPECT_EQ(Zembra::SafeRun::last_child_status(), SB::kNotExecutableStatus);
    EXPECT_EQ(log(), "") << "emptied, nothing written";
  }
}

TEST_F(StartupLogTest, DetachedLaunchReturnsTheRunningProgram) {
  program("sleeper", "#!/bin/sh\necho started\nexec sleep 30\n");
  // Without options the launch does not wait, so the returned pid belongs to a program that is
  // still running.
  auto pid = SB::logged_startup("websvc", true, {bin + "/sleeper"});
  ASSERT_TRUE(pid);
  EXPECT_EQ(::kill(*pid, 0), 0);
  EXPECT_EQ(::getsid(*pid), *pid) << "the daemon leads its own session";
  // The program writes in its own time, so the log is polled for up to 200 * 10 ms = 2 seconds.
  for (int i = 0; i < 200 && log().empty(); ++i) ::usleep(10000);
  EXPECT_EQ(log(), "started\n");
  ::kill(*pid, SIGKILL);
}

TEST_F(StartupLogTest, DetachedLaunchFailureIsATypedException) {
  // The execute bit passes a permission check, but with no "#!" line and no binary format the exec
  // itself fails with ENOEXEC.
  std::ofstream(bin + "/plain") << "data\n";
  ::chmod((bin + "/plain").c_str(), 0755);  // executable, but no program
  try {
    SB::logged_startup("websvc", true, {bin + "/plain"});
    FAIL() << "no exception";
  } catch (const Zembra::Exception& e) {
    EXPECT_TRUE(e.isa("Zembra::Exception::IO::ExecError"));
    EXPECT_EQ(e.get("path"), bin + "/plain");
    EXPECT_EQ(e.error_number(), ENOEXEC);
  }
}

TEST_F(StartupLogTest, AnInvalidServiceNameSendsTheOutputNowhere) {
  auto pid = SB::logged_startup("../escape", true, {bin + "/three"}, {.wait = true});
  ASSERT_TRUE(pid);
  // The program ran in spite of the bad name; only its log is given up.
  EXPECT_EQ(Zembra::SafeRun::last_child_status() >> 8, 3);
  struct stat st{};
  // This is where "../escape" would lead from the log directory if the name were used as a path.
  EXPECT_NE(::stat((bin + "/logs/escape").c_str(), &st), 0);
  // Called directly, the log functions throw for a bad name, where a launch goes on.
  EXPECT_THROW(SB::_open_startup_log("a/b", SB::StartupLogMode::Append), Zembra::Exception);
  EXPECT_THROW(SB::append_to_startup_log("..", "x"), Zembra::Exception);
}

TEST_F(StartupLogTest, OpenFailureIsAFileOpenError) {
  ::mkdir(bin.c_str(), 0755);
  ::mkdir((bin + "/logs").c_str(), 0755);
  ::mkdir(dir.c_str(), 0700);
  ::mkdir((dir + "/websvc").c_str(), 0700);  // a directory where the file belongs
  try {
    SB::_open_startup_log("websvc", SB::StartupLogMode::Truncate);
    FAIL() << "no exception";
  } catch (const Zembra::Exception& e) {
    EXPECT_TRUE(e.isa("Zembra::Exception::IO::FileOpenError"));
    EXPECT_EQ(e.get("path"), dir + "/websvc");
    // The mode is reported as the redirection sign, ">" for truncating.
    EXPECT_EQ(e.get("mode"), ">");
  }
}

TEST_F(StartupLogTest, AppendAndFetch) {
  ::mkdir((bin + "/logs").c_str(), 0755);
  ::mkdir(dir.c_str(), 0700);
  EXPECT_EQ(SB::append_to_startup_log("websvc", ""), 1);
  struct stat st{};
  EXPECT_NE(::stat((dir + "/websvc").c_str(), &st), 0) << "an empty message creates nothing";
  // A log that does not exist gives an empty optional and no exception.
  EXPECT_FALSE(SB::fetch_startup_log("websvc"));
  EXPECT_EQ(SB::append_to_startup_log("websvc", "one"), 1);
  EXPECT_EQ(SB::append_to_startup_log("websvc", "two\n"), 1);
  // Nothing is added to a message: "one" has no newline, so "two" follows it on the same line.
  EXPECT_EQ(log(), "onetwo\n");
  EXPECT_EQ(SB::fetch_startup_log("websvc").value_or(""), "onetwo\n");
  EXPECT_THROW(SB::fetch_startup_log("a/b"), Zembra::Exception);
}

TEST_F(StartupLogTest, ErrnoIsKept) {
  // Set to a known value first, since the system calls inside a launch or an append may change
  // errno; both must put back what the caller had.
  errno = EBADF;
  SB::logged_startup("websvc", true, {bin + "/three"}, {.wait = true});
  EXPECT_EQ(errno, EBADF);
  SB::append_to_startup_log("websvc", "x");
  EXPECT_EQ(errno, EBADF);
}

TEST(NoOutputSystem, SplitsWordsAtSingleSpaces) {
  using V = std::vector<std::string>;
  struct Case {
    V words;
    V cmd;
  };
  // Each single space splits, so "a  b" keeps an empty word in the middle and " a" one at the
  // front. Empty pieces at the end of a string are dropped: "a  " gives just "a", and an empty
  // string gives nothing.
  const std::vector<Case> cases = {
      {{"a b", "c", "", ""}, {"a", "b", "c"}},
      {{"a  b"}, {"a", "", "b"}},
      {{" a"}, {"", "a"}},
      {{"a  ", "b"}, {"a", "b"}},
      {{}, {}},
      {{"", ""}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SB::_split_command_words(c.words), c.cmd);
}

TEST_F(StartupLogTest, NoOutputSystemDiscardsOutputAndReportsTheExitCode) {
  // Standard output is discarded, so the script records its arguments in a file next to itself.
  program("five", "#!/bin/sh\necho visible\necho \"$@\" > \"$(dirname \"$0\")/args\"\nexit 5\n");
  // The first string splits into the program and "x", and the two empty strings vanish, which
  // leaves the arguments "x y".
  SB::nooutputsystem({bin + "/five x", "y", "", ""});
  EXPECT_EQ(Zembra::SafeRun::last_child_status() >> 8, 5);
  EXPECT_EQ(slurp(bin + "/args"), "x y\n");
  // With no words left there is nothing to run. That gives exit code 1, as does a program that
  // does not exist.
  SB::nooutputsystem({"", ""});
  EXPECT_EQ(Zembra::SafeRun::last_child_status() >> 8, 1);
  SB::nooutputsystem({"/no/such/program"});
  EXPECT_EQ(Zembra::SafeRun::last_child_status() >> 8, 1);
}

}  // namespace

// What a careless or hostile hand may leave at the startup-log paths: the
// directory as a link to another directory, a directory that others may
// write or that is not root's, a FIFO or a link at the file's path.  The
// launch still runs (its output goes nowhere), nothing outside the log
// directory is emptied or written, and nothing blocks.
TEST_F(StartupLogTest, PlantedNodesAtTheLogPathsAreNeverWrittenThrough) {
  // The file to protect has the service's name, so that a link in place of the log directory leads
  // straight to it.
  const std::string victim_dir = bin + "/victim";
  const std::string victim = victim_dir + "/websvc";
  struct Case {
    const char* label;
    std::function<void()> plant;
  };
  const std::vector<Case> cases = {
      {"directory is a link", [&] { ASSERT_EQ(::symlink(victim_dir.c_str(), dir.c_str()), 0); }},
      {"directory writable by its group",
       [&] {
         ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
         // The umask can cut the mode given to mkdir but not the one given to chmod, so the
         // group's write bit is sure to be set.
         ASSERT_EQ(::chmod(dir.c_str(), 0770), 0);
         // A hard link is a regular file, so nothing about the entry's type gives it away. The
         // state of the directory has to be noticed, or the write would reach the victim.
         ASSERT_EQ(::link(victim.c_str(), (dir + "/websvc").c_str()), 0);
       }},
      {"directory not root's",
       [&] {
         ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
         // Giving the directory away needs root, and leaves its mode at 0700 so that only the
         // owner is wrong.
         ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
         ASSERT_EQ(::link(victim.c_str(), (dir + "/websvc").c_str()), 0);
       }},
      {"FIFO at the log path",
       [&] {
         ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
         // Nobody reads from this FIFO, so a plain blocking open for writing would wait forever.
         ASSERT_EQ(::mkfifo((dir + "/websvc").c_str(), 0600), 0);
       }},
      {"link at the log path",
       [&] {
         ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
         ASSERT_EQ(::symlink(victim.c_str(), (dir + "/websvc").c_str()), 0);
       }},
  };
  ::mkdir((bin + "/logs").c_str(), 0755);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    (void)std::system(("rm -rf '" + dir + "' '" + victim_dir + "'").c_str());
    // The rm above removes a planted link itself and not its target. The victim is made anew, so
    // each case starts with the full content.
    ASSERT_EQ(::mkdir(victim_dir.c_str(), 0755), 0);
    std::ofstream(victim) << "#!/bin/sh\necho precious\n";
    c.plant();
    // In a child, so that a launch that blocks in the open ends the test
    // with a failure instead of holding it.
    for (bool wipe : {true, false}) {
      pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        SB::logged_startup("websvc", wipe, {bin + "/three"}, {.wait = true});
        ::_exit(Zembra::SafeRun::last_child_status() >> 8);
      }
      int st = 0;
      pid_t done = 0;
      // Polls for up to 200 * 50 ms = 10 seconds. WNOHANG returns 0 while the child still runs.
      for (int i = 0; i < 200 && done == 0; ++i) {
        done = ::waitpid(child, &st, WNOHANG);
        if (done == 0) ::usleep(50000);
      }
      if (done == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &st, 0);
        ADD_FAILURE() << "the launch blocked (wipe " << wipe << ")";
        // The child was killed and reaped, so the other wipe mode can still be tried.
        continue;
      }
      // The child passes on the launched program's exit code, so 3 means that "three" ran although
      // its log was refused.
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 3) << "the program ran (wipe " << wipe << ")";
    }
    EXPECT_EQ(slurp(victim), "#!/bin/sh\necho precious\n");
    // The same refusal that a launch passes over reaches the caller here as an exception, and the
    // victim is compared once more after it.
    EXPECT_THROW(SB::append_to_startup_log("websvc", "x"), Zembra::Exception);
    EXPECT_EQ(slurp(victim), "#!/bin/sh\necho precious\n");
  }
}
