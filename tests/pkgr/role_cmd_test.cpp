/*
 * Drives the package-tool wrapper through /bin/sh and checks what a run returns, logs, passes in
 * the environment and locks. ShTool treats a word containing "change" as an action that needs the
 * lock, so a trailing "# change" makes a script a locking run without altering what it does. Such
 * a run takes its own lock, puts the parent marker into the environment, waits for the tools' lock
 * files and gives lock and marker back at the end. Both the lock directory and the marker are
 * state of the whole process; LockDir is therefore declared before tools and holds, so that it is
 * restored after they are gone.
 */
#include "pkgr/role_cmd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "errors/exception.h"
#include "pkgr/pkgr_fixture.h"
#include "pkgr/role_debian.h"
#include "saferun/simple.h"

namespace {

using Zembra::Binaries::Role::Cmd;
using Zembra::Binaries::Role::CmdOptions;
using Zembra::Binaries::Role::LockHold;
using Zembra::Test::KeptLogger;
using Zembra::Test::LockDir;
using Zembra::Test::ShTool;

// Lets the shell print the variable as the tool's process sees it, so the tool must be a shell.
// Unset and empty both come back as "".
std::string env_of(Cmd& tool, const std::string& name) {
  auto r = tool.cmd({"-c", "printf %s \"$" + name + "\""});
  return r.output;
}

TEST(PkgToolRun, OutputOfBothStreamsAndTheWaitStatus) {
  LockDir dir;
  ShTool tool;
  auto r = tool.cmd({"-c", "echo out; echo err >&2; exit 1"});
  // The status is the raw wait status, not the exit code: exit 1 gives 1 << 8 = 256.
  EXPECT_EQ(r.status, 256);
  EXPECT_NE(r.output.find("out\n"), std::string::npos);
  EXPECT_NE(r.output.find("err\n"), std::string::npos);
  auto ok = tool.cmd({"-c", "true"});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.output, "");
}

TEST(PkgToolRun, FailedRunWithLoggerLogsOneWarningWithAutopsyAndOutput) {
  LockDir dir;
  ShTool tool;
  KeptLogger log;
  auto r = tool.cmd_with_logger(&log, {"-c", "echo broken; exit 3"});
  EXPECT_EQ(r.status, 3 << 8);
  // The autopsy and the output share a single warning; a second one for the output would fail
  // here.
  ASSERT_EQ(log.count("warning"), 1u);
  EXPECT_EQ(log.count("warning", "broken"), 1u);
  EXPECT_EQ(log.count("warning", "3"), 1u);
  // The tool's lines reached the logger as well.
  EXPECT_EQ(log.count("info", "broken"), 1u);
}

TEST(PkgToolRun, WarnOnFailNamesToolWordsStatusAndOutput) {
  LockDir dir;
  ShTool tool;
  const char* path = "/tmp/pkgr_warn_capture";
  // Descriptor 2 itself is redirected, so the warning is caught however it is written. It is put
  // back before the file is read, or later messages of the test program would vanish into it.
  int saved = ::dup(2);
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 2);
  auto r = tool.cmd_but_warn_on_fail({"-c", "echo gone wrong; exit 2"});
  auto ok = tool.cmd_but_warn_on_fail({"-c", "echo fine"});
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fd);
  std::string text = Zembra::SafeRun::Simple::saferun({"/bin/cat", path}).value_or("");
  ::unlink(path);
  EXPECT_EQ(r.status, 512);
  EXPECT_EQ(ok.status, 0);
  EXPECT_NE(text.find("/bin/sh -c echo gone wrong; exit 2"), std::string::npos) << text;
  EXPECT_NE(text.find("512"), std::string::npos);
  // Both runs wrote to the same capture, so this shows that a successful run prints nothing.
  EXPECT_EQ(text.find("fine"), std::string::npos);
}

TEST(PkgToolRun, ToolEnvironment) {
  LockDir dir;
  ShTool tool;
  for (const auto& name : Cmd::special_lang_env_vars()) EXPECT_EQ(env_of(tool, name), Cmd::kLang) << name;
  EXPECT_EQ(env_of(tool, "DEBIAN_FRONTEND"), Cmd::kDebianFrontend);
  // The generic role leaves this variable alone; the Debian role below sets it.
  EXPECT_EQ(env_of(tool, "DEBIAN_PRIORITY"), "");
  ::setenv("PYTHONIOENCODING", "latin-1", 1);
  // A value from the caller wins over the default. The same tool sees the default once the
  // variable is gone, so the environment is worked out for each run, not once per object.
  EXPECT_EQ(env_of(tool, "PYTHONIOENCODING"), "latin-1");
  ::unsetenv("PYTHONIOENCODING");
  EXPECT_EQ(env_of(tool, "PYTHONIOENCODING"), Cmd::kDefaultPythonIoEncoding);

  struct DebSh : Zembra::Binaries::Role::Debian {
    std::string bin_path() const override { return "/bin/sh"; }
  } deb;
  EXPECT_EQ(env_of(deb, "DEBIAN_PRIORITY"), Zembra::Binaries::Role::Debian::kDebianPriority);
  EXPECT_EQ(env_of(deb, "DEBIAN_FRONTEND"), Cmd::kDebianFrontend);
}

TEST(PkgToolPath, EmptyOrNotExecutableToolIsFatal) {
  struct NoTool : ShTool {
    std::string path;
    std::string bin_path() const override { return path; }
  } tool;
  tool.path = "";
  EXPECT_THROW(tool.bin(), Zembra::Exception);
  // The file exists but has no execute bit, which is refused even to root. The message must name
  // the path.
  tool.path = "/etc/passwd";
  try {
    tool.bin();
    FAIL();
  } catch (const Zembra::Exception& e) {
    EXPECT_NE(std::string(e.what()).find("/etc/passwd"), std::string::npos);
  }
  // Without an override of bin_path() the base class has no tool to offer, which is as fatal as an
  // empty path.
  struct Bare : Cmd {
  } bare;
  EXPECT_THROW(bare.bin(), Zembra::Exception);
}

TEST(PkgToolLock, LockTimeoutIsFixedAtFirstUse) {
  ::setenv(Cmd::kBaseInstallEnv, "1", 1);
  ShTool tool;
  // The base-install variable gives 10800 seconds instead of 5400. The first call settles the
  // value for this object, so unsetting the variable afterwards changes it for new objects only.
  EXPECT_EQ(tool.lock_timeout(), 10800);
  ::unsetenv(Cmd::kBaseInstallEnv);
  EXPECT_EQ(tool.lock_timeout(), 10800);
  ShTool other;
  EXPECT_EQ(other.lock_timeout(), 5400);
  ShTool given(CmdOptions{.lock_timeout = 7});
  EXPECT_EQ(given.lock_timeout(), 7);
}

TEST(PkgToolLock, ActionWithoutLockTouchesNoFile) {
  LockDir dir;
  ShTool tool;
  EXPECT_EQ(tool.cmd({"-c", "exit 0"}).status, 0);
  // LockDir removed its directory again, so its absence proves that the run did not even prepare
  // for locking.
  EXPECT_FALSE(dir.exists());
  EXPECT_EQ(tool.get_lock_for_cmd(nullptr, {"-c", "read"}).state(), LockHold::State::None);
}

TEST(PkgToolLock, LockAndMarkerLiveExactlyAsLongAsTheRun) {
  LockDir dir;
  ShTool tool;
  // The child sees the marker with our pid while we hold the lock.
  auto r = tool.cmd({"-c", "printf %s \"$ZEMBRA_RPM_LOCKED_IN_PARENT\" # change"});
  EXPECT_EQ(r.output, std::to_string(::getpid()));
  EXPECT_EQ(std::getenv(Cmd::kParentMarker), nullptr);
  EXPECT_FALSE(dir.locked("test_tool.lock"));

  {
    auto hold = tool.get_lock_for_cmd(nullptr, {"change"});
    EXPECT_EQ(hold.state(), LockHold::State::Held);
    // locked() opens the file anew, and a flock belongs to the open file description, so the lock
    // shows as taken even from within the process that holds it.
    EXPECT_TRUE(dir.locked("test_tool.lock"));
    EXPECT_STREQ(std::getenv(Cmd::kParentMarker), std::to_string(::getpid()).c_str());
  }
  EXPECT_FALSE(dir.locked("test_tool.lock"));
  EXPECT_EQ(std::getenv(Cmd::kParentMarker), nullptr);

  // A hold handed on keeps the lock until its last owner goes.
  {
    LockHold outer;
    {
      auto inner = tool.get_lock_for_cmd(nullptr, {"change"});
      outer = std::move(inner);
      // The moved-from hold must be empty, or its destructor at the end of this block would drop
      // the lock and the marker that outer now owns.
      EXPECT_EQ(inner.state(), LockHold::State::None);
    }
    EXPECT_TRUE(dir.locked("test_tool.lock"));
    EXPECT_NE(std::getenv(Cmd::kParentMarker), nullptr);
  }
  EXPECT_FALSE(dir.locked("test_tool.lock"));
  EXPECT_EQ(std::getenv(Cmd::kParentMarker), nullptr);

  // A run that raises releases both as well.
  EXPECT_ANY_THROW(tool.run_or_die({"-c", "exit 9 # change"}));
  EXPECT_FALSE(dir.locked("test_tool.lock"));
  EXPECT_EQ(std::getenv(Cmd::kParentMarker), nullptr);
}

TEST(PkgToolLock, LockDirectoryIsPrivate) {
  LockDir dir;
  ShTool tool;
  auto hold = tool.get_lock_for_cmd(nullptr, {"change"});
  struct stat st {};
  ASSERT_EQ(::stat(dir.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Released first, so that the next call has to go through the directory check again instead of
  // meeting our own lock or marker.
  hold.release();
  // A directory that others may write is refused.
  ::chmod(dir.path.c_str(), 0777);
  EXPECT_THROW(tool.get_lock_for_cmd(nullptr, {"change"}), Zembra::Exception);
}

TEST(PkgToolLock, BadLockNameIsFatal) {
  LockDir dir;
  ShTool tool;
  // The name is joined to the lock directory, and this one would place the lock file outside it.
  tool.lock_name = "../escape";
  EXPECT_THROW(tool.get_lock_for_cmd(nullptr, {"change"}), Zembra::Exception);
}

TEST(PkgToolLock, MarkerFromParentMeansWaitOnly) {
  LockDir dir;
  ShTool tool;
  KeptLogger log;
  ::setenv(Cmd::kParentMarker, "4242", 1);
  // The parent named by the marker already holds the lock, and taking it here would mean waiting
  // for a parent that waits for us. So no lock file is made, and the marker stays as it was
  // because this hold did not set it.
  auto hold = tool.get_lock_for_cmd(&log, {"change"});
  EXPECT_EQ(hold.state(), LockHold::State::Waited);
  EXPECT_FALSE(dir.exists());
  EXPECT_EQ(log.count("info", "4242"), 1u);
  EXPECT_STREQ(std::getenv(Cmd::kParentMarker), "4242");
}

TEST(PkgToolLock, LockHeldElsewhereTimesOutWithProgressLines) {
  LockDir dir;
  ShTool holder;
  // A second tool object in the same process is enough to compete for the lock, since separate
  // opens of the file conflict under flock. The marker must go, though, or the second tool would
  // take the holder for its parent and skip the lock.
  auto held = holder.get_lock_for_cmd(nullptr, {"change"});
  ASSERT_TRUE(dir.locked("test_tool.lock"));
  ::unsetenv(Cmd::kParentMarker);  // as another process would see it

  // Whole seconds are counted: a limit of 2 waits at least one second.
  ShTool tool(CmdOptions{.lock_timeout = 2});
  KeptLogger log;
  try {
    tool.cmd_with_logger(&log, {"-c", "echo never # change"});
    FAIL() << "no time-out";
  } catch (const Zembra::Exception& e) {
    EXPECT_NE(std::string(e.what()).find("/bin/sh"), std::string::npos);
  }
  EXPECT_EQ(log.count("info", "Waiting for the package-tool lock"), 1u);
  EXPECT_EQ(log.count("info", "# change"), 1u);  // the command line
  EXPECT_GE(log.count("info", "Still waiting"), 1u);
  EXPECT_EQ(log.count("error", "Timed out"), 1u);
  // Compares whole lines, because the logged command line contains the word as well.
  for (const auto& [level, line] : log.lines) EXPECT_NE(line, "never");  // the tool never ran
  EXPECT_EQ(std::getenv(Cmd::kParentMarker), nullptr);
  EXPECT_TRUE(dir.locked("test_tool.lock"));  // still the holder's
}

// A lock file counts as taken only when it is locked the way its tool locks
// it; one that a process merely keeps open (a tool that ran and stays
// alive) makes no run wait.
TEST(PkgToolLock, WaitsForToolLocksAndGivesUpAtTheLimit) {
  using Zembra::Binaries::Role::LockKind;
  using How = Zembra::Test::FileHolder::How;
  const std::string busy = "/tmp/pkgr_tool_lock_file";
  struct Case {
    const char* state;
    LockKind kind;
    How how;
    std::string content;  // written into the file first
    bool waits;
  } cases[] = {
      {"record-locked", LockKind::Fcntl, How::Fcntl, "", true},
      {"open, not record-locked", LockKind::Fcntl, How::OpenOnly, "", false},
      {"flocked only, for a record lock", LockKind::Fcntl, How::Flock, "", false},
      {"flocked", LockKind::Flock, How::Flock, "", true},
      {"open, not flocked", LockKind::Flock, How::OpenOnly, "", false},
      {"record-locked only, for a flock", LockKind::Flock, How::Fcntl, "", false},
      {"naming a live process", LockKind::PidFile, How::OpenOnly, "holder", true},
      {"naming a process that is gone", LockKind::PidFile, How::OpenOnly, "gone", false},
      {"holding no number", LockKind::PidFile, How::OpenOnly, "x1", false},
      {"empty, flocked", LockKind::PidFile, How::Flock, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    LockDir dir;
    ::unlink(busy.c_str());
    ShTool tool(CmdOptions{.lock_timeout = 1});
    // The second file does not exist and must not count, which is why the log speaks of 1 lock
    // file below.
    tool.wait_files = {{busy, c.kind}, {"/tmp/pkgr_never_there", c.kind}};
    // The holder creates the file, so it has to start before the content is written; its pid is
    // also needed for that content.
    Zembra::Test::FileHolder holder(busy, c.how);
    std::string content = c.content;
    if (content == "holder") content = std::to_string(holder.pid) + "\n";
    if (content == "gone") {
      // A child that has exited and been reaped leaves a number that no longer names a running
      // process.
      pid_t gone = ::fork();
      if (gone == 0) ::_exit(0);
      ::waitpid(gone, nullptr, 0);
      content = std::to_string(gone);
    }
    if (!content.empty()) {
      // Record locks belong to a process, so opening and closing the file here leaves the lock of
      // the holder in place.
      int fd = ::open(busy.c_str(), O_WRONLY | O_TRUNC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
      ::close(fd);
    }
    KeptLogger log;
    const double start = Cmd::_monotonic_now();
    if (c.waits) {
      EXPECT_THROW(tool.get_lock_for_cmd(&log, {"change"}), Zembra::Exception);
      EXPECT_GE(log.count("info", "1 package-manager lock file"), 1u);
      // The own lock taken before the wait was released again.
      EXPECT_FALSE(dir.locked("test_tool.lock"));
      EXPECT_EQ(std::getenv(Cmd::kParentMarker), nullptr);
      auto ages = tool.get_active_locks();
      ASSERT_EQ(ages.size(), 1u);
      EXPECT_EQ(ages[0].first, busy);
      EXPECT_GE(ages[0].second, 0);
      auto holders = Zembra::Binaries::Role::tool_lock_holders({busy, c.kind});
      ASSERT_TRUE(holders);
      EXPECT_EQ(*holders, std::vector<pid_t>{holder.pid});
    } else {
      EXPECT_EQ(tool.get_lock_for_cmd(&log, {"change"}).state(), LockHold::State::Held);
      // Well below the limit of one second, so the run did not wait and then happen to succeed.
      EXPECT_LT(Cmd::_monotonic_now() - start, 0.5);
      EXPECT_EQ(log.count("info", "package-manager lock file"), 0u);
      EXPECT_TRUE(tool.get_active_locks().empty());
    }
    // Free again once the holder is gone.
    holder.stop();
    // stop() also reaps the child. The pid file still holds its number, but a zombie would go on
    // looking like a live process.
    EXPECT_EQ(tool.wait_for_locks(nullptr), 1);
    EXPECT_TRUE(tool.get_active_locks().empty());
    ::unlink(busy.c_str());
  }
}

TEST(PkgToolNames, OptionLikeNamesAreRefused) {
  using Zembra::Binaries::Role::refuse_option_like;
  EXPECT_NO_THROW(refuse_option_like({"bash", "libc6:amd64"}));
  // One bad name refuses the whole list, even behind a good one, and an empty name counts as bad.
  for (const char* bad : {"-x", "--purge", ""}) EXPECT_THROW(refuse_option_like({"bash", bad}), Zembra::Exception) << bad;
}

}  // namespace
