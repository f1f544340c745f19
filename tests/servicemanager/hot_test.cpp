// The graceful restart: SIGUSR1 to the pid-file process, success once the
// pid file has a new modification time.  The daemons are small scripts that
// rewrite their pid file in the ways real ones do.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "servicemanager/action_fakes.h"
#include "servicemanager/hot.h"
#include "services/log.h"
#include "svcbounce/startup_log.h"

namespace {

namespace SM = Zembra::ServiceManager;
using Zembra::Test::FakeLibrary;
using Zembra::Test::RecordingOutput;

time_t mtime_of(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

off_t size_of(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

class HotTest : public ::testing::Test {
 protected:
  FakeLibrary lib;
  std::shared_ptr<RecordingOutput> out = std::make_shared<RecordingOutput>();
  std::string dir, pidfile, saved_logs = Zembra::Services::Log::STARTUP_LOG_DIR;
  std::vector<pid_t> started;

  void SetUp() override {
    char tmpl[] = "/tmp/hot-test.XXXXXX";
    dir = ::mkdtemp(tmpl);
    pidfile = dir + "/hot.pid";
    Zembra::Services::Log::STARTUP_LOG_DIR = dir + "/startup";
    SM::RunContext::set_restart_library(&lib);
    SM::RunContext::set_parent_pid(4242);
  }
  void TearDown() override {
    for (pid_t p : started) ::kill(p, SIGKILL);
    SM::RunContext::set_restart_library(nullptr);
    SM::RunContext::reset_parent_pid();
    Zembra::Services::Log::STARTUP_LOG_DIR = saved_logs;
    (void)std::system(("rm -rf '" + dir + "'").c_str());
  }
  // A daemon that runs ON_USR1 (shell code; $1 is the pid file) on SIGUSR1
  // and has written its pid file once it is ready.
  pid_t daemon(const std::string& on_usr1) {
    std::string path = dir + "/daemon";
    std::ofstream(path) << "#!/bin/sh\ntrap '" << on_usr1 << "' USR1\necho $$ > \"$1\"\n"
                        << "while :; do sleep 0.02; done\n";
    ::chmod(path.c_str(), 0755);
    ::unlink(pidfile.c_str());
    auto pid = Zembra::SvcBounce::logged_startup("hot", true, {path, pidfile});
    EXPECT_TRUE(pid);
    started.push_back(*pid);
    for (int i = 0; i < 300 && size_of(pidfile) == 0; ++i) ::usleep(10000);
    return *pid;
  }
  std::unique_ptr<SM::Hot> make(int verbose = 0) {
    auto s = SM::Base::create<SM::Hot>({{"service", "hot"}, {"pidfile", pidfile}});
    s->output_obj = out;
    s->set_verbose(verbose);
    return s;
  }
  // Waits until the pid file's time is older than the current second.
  void next_second() const {
    while (::time(nullptr) <= mtime_of(pidfile)) ::usleep(20000);
  }
  void age_pidfile(int seconds) const {
    time_t t = ::time(nullptr) - seconds;
    struct timeval tv[2] = {{t, 0}, {t, 0}};
    ::utimes(pidfile.c_str(), tv);
  }
};

TEST_F(HotTest, ARewriteWithinTheSameSecondCounts) {
  daemon("echo $$ > \"$1\"");
  auto s = make(1);
  EXPECT_TRUE(s->offers_restart_gracefully());
  ASSERT_EQ(mtime_of(pidfile), ::time(nullptr)) << "written this second";
  EXPECT_EQ(s->restart_gracefully(), true);
  EXPECT_NE(out->shown.find('.'), std::string::npos) << "progress marks at verbosity 1";
}

TEST_F(HotTest, TheServiceMayTruncateDeleteOrReplaceThePidFile) {
  const std::vector<std::string> ways = {
      ": > \"$1\"; sleep 0.3; echo $$ > \"$1\"",                       // truncated, written later
      "rm -f \"$1\"; sleep 0.2; echo $$ > \"$1\"",                     // deleted, created anew
      "echo $$ > \"$1.new\"; mv \"$1.new\" \"$1\"",                    // replaced
  };
  for (const auto& way : ways) {
    pid_t pid = daemon(way);
    next_second();
    const time_t before = mtime_of(pidfile);
    auto s = make();
    EXPECT_EQ(s->restart_gracefully(), true) << way;
    EXPECT_NE(mtime_of(pidfile), before);
    ::kill(pid, SIGKILL);
  }
}

TEST_F(HotTest, AnOlderPidFileKeepsItsTimesUntilTheServiceWrites) {
  daemon("touch \"$1\"");
  next_second();
  const time_t old = mtime_of(pidfile);
  auto s = make();
  EXPECT_EQ(s->restart_gracefully(), true);
  EXPECT_GT(mtime_of(pidfile), old);
}

// A pid file that is a link: the times of the file it names are never
// moved, whatever the restart's answer (here the file names no process).
TEST_F(HotTest, TheFileBehindALinkedPidFileKeepsItsTimes) {
  const std::string target = dir + "/elsewhere";
  std::ofstream(target) << "0\n";
  ASSERT_EQ(::symlink(target.c_str(), pidfile.c_str()), 0);
  // Both the stamp and the call within one second, so that the restart
  // would take the time back if it touched files through links.
  for (int tries = 0; tries < 5; ++tries) {
    const time_t now = ::time(nullptr);
    struct timeval tv[2] = {{now, 0}, {now, 0}};
    ASSERT_EQ(::utimes(target.c_str(), tv), 0);
    EXPECT_EQ(make()->restart_gracefully(), false);
    if (::time(nullptr) != now) continue;
    EXPECT_EQ(mtime_of(target), now);
    return;
  }
  FAIL() << "no call fitted within one second";
}

// At verbosity 2 the wait and the success are told on standard output, the
// waiting line once.
TEST_F(HotTest, VerbosityTwoTellsTheWaitAndTheSuccess) {
  daemon("sleep 0.3; echo $$ > \"$1\"");
  next_second();
  auto s = make(2);
  const std::string captured = dir + "/stdout";
  std::fflush(stdout);
  int saved = ::dup(STDOUT_FILENO);
  int fd = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
  auto answer = s->restart_gracefully();
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  EXPECT_EQ(answer, true);
  std::ifstream in(captured);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "Waiting for hot to restart gracefully.\nhot has restarted gracefully.\n");
  EXPECT_EQ(out->shown, "") << "no progress marks at verbosity 2";
}

// A pid file older than its process: the pid was given to a newer process,
// which SIGUSR1 would end.
TEST_F(HotTest, AReusedPidIsNotSignalled) {
  pid_t pid = daemon("echo $$ > \"$1\"");
  age_pidfile(3600);
  EXPECT_EQ(make()->restart_gracefully(), false);
  ::usleep(100000);
  EXPECT_EQ(::kill(pid, 0), 0) << "still running";
}

TEST_F(HotTest, NoSignalWhenSwitchedOffOrThePidFileNamesNothingUsable) {
  daemon("echo signalled > \"$1.seen\"");
  {
    auto s = make();
    s->set_is_graceful_restart_enabled(0);
    EXPECT_EQ(s->restart_gracefully(), false);
  }
  const std::vector<std::string> texts = {"", "0\n", "junk\n", "1\n", std::to_string(::getpid()) + "\n",
                                          "999999\n"};
  for (const auto& text : texts) {
    std::ofstream(pidfile) << text;
    auto s = make();
    EXPECT_EQ(s->restart_gracefully(), false) << text;
  }
  ::unlink(pidfile.c_str());
  EXPECT_EQ(make()->restart_gracefully(), false);
  ::usleep(100000);
  EXPECT_NE(::access((pidfile + ".seen").c_str(), F_OK), 0) << "the daemon was signalled";
}

}  // namespace
