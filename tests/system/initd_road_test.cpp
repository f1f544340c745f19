// The command as a user runs it on a server where systemd does not answer
// (the plain throwaway root): Debian's init scripts of memcached and nginx,
// and an init script of ours around the fixture daemon.  Started daemons
// must lead their own session, write into the startup log, and be gone
// after a stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "data/panel_paths.h"
#include "system/system_support.h"

namespace {

using namespace SystemSupport;

const std::string kPrefix = "/usr/local";
const std::string kSbin(Zembra::PanelPaths::BIN_DIR);  // where the install puts the command
const std::string kStartupLogDir = "/usr/local/zembra/logs/startup";

std::optional<pid_t> pid_in(const std::string& pidfile) {
  std::ifstream in(pidfile);
  long pid = 0;
  if (!(in >> pid) || pid <= 1) return std::nullopt;
  return static_cast<pid_t>(pid);
}

bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

// Pids whose command line contains WORD.
std::vector<pid_t> pids_running(const std::string& word) {
  Ran ps = run("/bin/ps", {"-eo", "pid=,args="});
  std::vector<pid_t> pids;
  std::istringstream in(ps.out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(word) == std::string::npos || line.find("ps -eo") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(line));
    if (alive(pid)) pids.push_back(pid);
  }
  return pids;
}

void write_file(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

class InitdRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(::access("/etc/init.d/memcached", X_OK), -1);
    // The pids of this fresh root start low; the stray-process killer
    // never touches pids below 300.
    for (pid_t last = 0; last >= 0 && last < 1000;) {
      last = ::fork();
      if (last == 0) ::_exit(0);
      if (last > 0) ::waitpid(last, nullptr, 0);
    }
    Ran inst = run("/usr/bin/cmake", {"--install", env("ZEMBRA_BUILD_DIR"), "--prefix", kPrefix});
    ASSERT_EQ(inst.status, 0) << describe(inst);
    for (const char* d : {"/usr/local/zembra", "/usr/local/zembra/logs", "/var/zembra", "/var/zembra/monvexd",
                          "/etc/zembra", "/etc/zembra/monvexd.d"}) {
      ::mkdir(d, 0755);
    }
    // The per-service classes of the fixtures.
    const std::string dest = "/var/zembra/custom_modules/Zembra/ServiceManager/Services";
    for (const char* d : {"/var/zembra/custom_modules", "/var/zembra/custom_modules/Zembra",
                          "/var/zembra/custom_modules/Zembra/ServiceManager", dest.c_str()}) {
      ::mkdir(d, 0755);
    }
    for (const char* m : {"Zinitd", "Nginx", "Zhot"}) {
      Ran cp = run("/bin/cp", {env("ZEMBRA_BUILD_DIR") + "/fixture-modules/Zembra/ServiceManager/Services/" +
                                   m + ".so", dest + "/"});
      ASSERT_EQ(cp.status, 0) << describe(cp);
    }
    // What systemd's tmpfiles would make for memcached.
    ASSERT_EQ(run("/usr/bin/install", {"-d", "-o", "memcache", "-g", "memcache", "/run/memcached"}).status, 0);
    // The monitor knows these services: they count as installed.
    for (const char* s : {"memcached", "nginx", "zinitd", "zhot"}) write_file(std::string("/etc/zembra/monvexd.d/") + s, "");
    for (const char* name : {"memcached", "nginx", "zinitd", "zhot"}) {
      std::string link = kSbin + "/svcbounce_" + name;
      if (::access(link.c_str(), X_OK) != 0) {
        ASSERT_EQ(::symlink((kSbin + "/svcbounce_base").c_str(), link.c_str()), 0) << link;
      }
    }
    // An init script of ours around the fixture daemon: its start leaves
    // the daemon running in the background with a pid file, its stop does
    // nothing at all (the command must still end the daemon).
    // The fixture daemon where the Zinitd class expects its program.
    ::mkdir("/usr/local/libexec", 0755);
    const std::string daemon = "/usr/local/libexec/zfixture-daemon";
    ASSERT_EQ(run("/usr/bin/install", {"-m", "0755", env("ZEMBRA_SOURCE_DIR") + "/tests/system/fixtures/zfixture-daemon",
                                       daemon}).status, 0);
    write_file("/etc/init.d/zinitd",
               "#!/bin/sh\n"
               "case \"$1\" in\n"
               "  start|restart) echo \"zinitd: $1\"\n"
               "    " + daemon + " \"$(cat /run/zinitd.mode)\" </dev/null >/dev/null 2>&1 &\n"
               "    echo $! > /run/zinitd.pid ;;\n"
               "  stop) echo 'zinitd: stop does nothing' ;;\n"
               "  reload) echo 'zinitd: reload'; exit 3 ;;\n"
               "esac\n",
               0755);
    // The daemon of the graceful-restart fixture writes its own pid file.
    write_file("/etc/init.d/zhot",
               "#!/bin/sh\n"
               "case \"$1\" in\n"
               "  start|restart) " + daemon + " hot /run/zhot.pid </dev/null >/dev/null 2>&1 & ;;\n"
               "  stop) [ -f /run/zhot.pid ] && kill \"$(cat /run/zhot.pid)\" ;;\n"
               "esac\n"
               "exit 0\n",
               0755);
  }

  static Ran bounce(const std::string& service, const std::vector<std::string>& args = {}) {
    return run(kSbin + "/svcbounce_" + service, args);
  }
};

TEST_F(InitdRoad, MemcachedRestartAndStopThroughItsInitScript) {
  run("/etc/init.d/memcached", {"stop"});
  Ran r = bounce("memcached", {"--restart", "--verbose"});
  ASSERT_EQ(r.status, 0) << describe(r);
  auto pid = pid_in("/run/memcached/memcached.pid");
  ASSERT_TRUE(pid) << describe(r);
  EXPECT_TRUE(alive(*pid));
  EXPECT_NE(::getsid(*pid), ::getsid(0)) << "the daemon is detached from the caller's session";
  struct stat st{};
  ASSERT_EQ(::stat(kStartupLogDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(::access((kStartupLogDir + "/memcached").c_str(), F_OK), 0);

  Ran status = bounce("memcached", {"--status"});
  EXPECT_EQ(status.status, 0) << describe(status);

  // A restart of the running daemon gives a new process.
  Ran again = bounce("memcached", {"--restart"});
  ASSERT_EQ(again.status, 0) << describe(again);
  auto pid2 = pid_in("/run/memcached/memcached.pid");
  ASSERT_TRUE(pid2);
  EXPECT_NE(*pid2, *pid);
  EXPECT_FALSE(alive(*pid));

  Ran stop = bounce("memcached", {"--stop"});
  EXPECT_EQ(stop.status, 0) << describe(stop);
  EXPECT_FALSE(alive(*pid2));
  EXPECT_TRUE(pids_running("/usr/bin/memcached").empty());
  Ran down = bounce("memcached", {"--status"});
  EXPECT_NE(down.status, 0) << describe(down);
}

TEST_F(InitdRoad, NginxThroughItsInitScript) {
  run("/etc/init.d/nginx", {"stop"});
  Ran r = bounce("nginx", {"--restart"});
  EXPECT_EQ(r.status, 0) << describe(r);
  auto master = pid_in("/run/nginx.pid");
  ASSERT_TRUE(master) << describe(r);
  EXPECT_TRUE(alive(*master));
  EXPECT_NE(slurp(kStartupLogDir + "/nginx").find("nginx"), std::string::npos);
  Ran stop = bounce("nginx", {"--stop"});
  EXPECT_EQ(stop.status, 0) << describe(stop);
  for (int i = 0; i < 50 && alive(*master); ++i) ::usleep(100000);
  EXPECT_FALSE(alive(*master));
}

TEST_F(InitdRoad, StopEndsTheDaemonWhoseInitScriptDoesNot) {
  ::unlink("/run/zinitd.pid");
  write_file("/run/zinitd.mode", "simple\n");
  Ran start = bounce("zinitd", {"--restart"});
  ASSERT_EQ(start.status, 0) << describe(start);
  std::string log = slurp(kStartupLogDir + "/zinitd");
  EXPECT_EQ(log, "zinitd: start\n");
  auto pid = pid_in("/run/zinitd.pid");
  ASSERT_TRUE(pid);
  EXPECT_TRUE(alive(*pid));
  Ran stop = bounce("zinitd", {"--stop"});
  EXPECT_EQ(stop.status, 0) << describe(stop);
  EXPECT_EQ(slurp(kStartupLogDir + "/zinitd"), "zinitd: start\nzinitd: stop does nothing\n")
      << "the stop appends";
  for (int i = 0; i < 20 && alive(*pid); ++i) ::usleep(100000);
  EXPECT_FALSE(alive(*pid));
}

// The daemon ignores the termination signal: stop waits for it a bounded
// time, then the stray-process rules end it with the kill escalation.
TEST_F(InitdRoad, ADaemonThatIgnoresTermIsKilledByTheRules) {
  ::unlink("/run/zinitd.pid");
  write_file("/run/zinitd.mode", "noterm\n");
  Ran start = bounce("zinitd", {"--restart"});
  ASSERT_EQ(start.status, 0) << describe(start);
  auto pid = pid_in("/run/zinitd.pid");
  ASSERT_TRUE(pid);
  ASSERT_GE(*pid, 300) << "the stray-process killer leaves low pids alone";
  const time_t begun = ::time(nullptr);
  Ran stop = bounce("zinitd", {"--stop"});
  const time_t took = ::time(nullptr) - begun;
  EXPECT_EQ(stop.status, 0) << describe(stop);
  EXPECT_FALSE(alive(*pid));
  EXPECT_GE(took, 30) << "the pid-file process is waited for";
  EXPECT_LT(took, 120);
  EXPECT_TRUE(pids_running("zfixture-daemon").empty());
}

// A symbolic link planted at the service's startup-log path is never
// followed: neither the truncating open of a start nor the appending open of
// a stop writes through it, nor is it read for the display after the action
// (the file behind the link keeps its content, the link stays a link); every
// action goes on with its output discarded, and a stop still ends the service.
TEST_F(InitdRoad, AStartupLogLinkIsNeverFollowed) {
  const std::string log = kStartupLogDir + "/zinitd";
  const std::string victim = "/tmp/startup-log-victim";
  struct Case {
    const char* label;
    std::vector<std::string> args;
    bool running_first;  // started normally before the link is planted
  };
  const std::vector<Case> cases = {
      {"truncating open of a start", {"--restart", "--verbose"}, false},
      {"stop then start of a restart", {"--restart", "--verbose"}, true},
      {"appending open of a stop", {"--stop", "--verbose"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ::unlink("/run/zinitd.pid");
    write_file("/run/zinitd.mode", "simple\n");
    std::optional<pid_t> pid;
    if (c.running_first) {
      Ran start = bounce("zinitd", {"--restart"});
      ASSERT_EQ(start.status, 0) << describe(start);
      pid = pid_in("/run/zinitd.pid");
      ASSERT_TRUE(pid);
    }
    write_file(victim, "keep\n", 0600);
    ::mkdir(kStartupLogDir.c_str(), 0700);
    ::unlink(log.c_str());
    ASSERT_EQ(::symlink(victim.c_str(), log.c_str()), 0);
    Ran r = bounce("zinitd", c.args);
    // The action goes on with its output discarded, the same every time.
    EXPECT_EQ(r.status, 0) << describe(r);
    if (c.running_first) {
      for (int i = 0; i < 20 && alive(*pid); ++i) ::usleep(100000);
      EXPECT_FALSE(alive(*pid));
    }
    // The startup log shown after the action is not read through the link.
    EXPECT_EQ(r.all().find("keep"), std::string::npos) << describe(r);
    EXPECT_EQ(slurp(victim), "keep\n");
    struct stat st{};
    ASSERT_EQ(::lstat(log.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ::unlink(log.c_str());
    // Whatever the run left running goes.
    if (auto left = pid_in("/run/zinitd.pid")) pid = left;
    if (pid && alive(*pid)) ::kill(*pid, SIGKILL);
  }
  ::unlink(victim.c_str());
}

// A per-service class derived from the graceful-restart class loads into
// the installed command, and its restart of a running daemon is the
// graceful one: the same process, signalled, its pid file written anew.
TEST_F(InitdRoad, AGracefulRestartThroughAClassDerivedFromHot) {
  ::unlink("/run/zhot.pid.usr1");
  Ran start = bounce("zhot", {"--restart"});
  ASSERT_EQ(start.status, 0) << describe(start);
  auto pid = pid_in("/run/zhot.pid");
  ASSERT_TRUE(pid) << describe(start);
  Ran r = bounce("zhot", {"--restart"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.all().find("undefined symbol"), std::string::npos) << describe(r);
  EXPECT_NE(r.all().find("gracefully"), std::string::npos) << describe(r);
  EXPECT_EQ(pid_in("/run/zhot.pid"), pid) << "the same daemon";
  EXPECT_TRUE(alive(*pid));
  EXPECT_EQ(slurp("/run/zhot.pid.usr1"), "1\n") << "signalled once";
  Ran stop = bounce("zhot", {"--stop"});
  EXPECT_EQ(stop.status, 0) << describe(stop);
  for (int i = 0; i < 50 && alive(*pid); ++i) ::usleep(100000);
  EXPECT_FALSE(alive(*pid));
}

// A pid file older than its process (touched, restored, or a clock step
// after the daemon wrote it) does not keep stop from ending the daemon; a
// process under the pid file that is not the service's (another owner
// here) is left alone, and the stop then fails: the service may still run.
TEST_F(InitdRoad, APidFileOlderThanItsProcess) {
  struct timeval hour_ago[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ::unlink("/run/zinitd.pid");
  write_file("/run/zinitd.mode", "simple\n");
  Ran start = bounce("zinitd", {"--restart"});
  ASSERT_EQ(start.status, 0) << describe(start);
  auto pid = pid_in("/run/zinitd.pid");
  ASSERT_TRUE(pid);
  ASSERT_EQ(::utimes("/run/zinitd.pid", hour_ago), 0);
  Ran stop = bounce("zinitd", {"--stop"});
  EXPECT_EQ(stop.status, 0) << describe(stop);
  EXPECT_NE(stop.out.find("stopped successfully"), std::string::npos) << describe(stop);
  for (int i = 0; i < 20 && alive(*pid); ++i) ::usleep(100000);
  EXPECT_FALSE(alive(*pid)) << "the daemon itself was signalled";

  pid_t other = ::fork();
  if (other == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    ::execl("/bin/sleep", "sleep", "1000", nullptr);
    ::_exit(127);
  }
  for (int i = 0; i < 100 && slurp("/proc/" + std::to_string(other) + "/cmdline").find("1000") == std::string::npos; ++i) {
    ::usleep(10000);
  }
  write_file("/run/zinitd.pid", std::to_string(other) + "\n");
  ASSERT_EQ(::utimes("/run/zinitd.pid", hour_ago), 0);
  Ran refused = bounce("zinitd", {"--stop"});
  EXPECT_EQ(refused.status, 255) << describe(refused);
  EXPECT_NE(refused.all().find("StopError"), std::string::npos) << describe(refused);
  EXPECT_EQ(refused.out.find("stopped successfully"), std::string::npos) << describe(refused);
  EXPECT_EQ(::waitpid(other, nullptr, WNOHANG), 0) << "the other user's process was not signalled";
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  ::unlink("/run/zinitd.pid");
}

// memcached drops its privileges to memcache without a new exec; the
// kernel then shows its /proc files as root's.  The owner-aware checks
// still find it as memcache's: the running check without a pid file, and
// the stop through the stray-process rules of that owner.
TEST_F(InitdRoad, MemcachedFoundAsTheUserItBecame) {
  run("/etc/init.d/memcached", {"stop"});
  Ran r = bounce("memcached", {"--restart"});
  ASSERT_EQ(r.status, 0) << describe(r);
  auto pid = pid_in("/run/memcached/memcached.pid");
  ASSERT_TRUE(pid);
  struct stat st{};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(*pid)).c_str(), &st), 0);
  struct stat stat_file{};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(*pid) + "/stat").c_str(), &stat_file), 0);
  EXPECT_NE(st.st_uid, 0u) << "memcached runs as memcache";
  EXPECT_EQ(stat_file.st_uid, 0u) << "its stat file reads as root's";
  ASSERT_EQ(::rename("/run/memcached/memcached.pid", "/run/memcached/elsewhere"), 0);
  Ran status = bounce("memcached", {"--status"});
  EXPECT_EQ(status.status, 0) << describe(status);
  EXPECT_NE(status.out.find("memcache"), std::string::npos) << describe(status);
  Ran stop = bounce("memcached", {"--stop"});
  EXPECT_EQ(stop.status, 0) << describe(stop);
  for (int i = 0; i < 50 && alive(*pid); ++i) ::usleep(100000);
  EXPECT_FALSE(alive(*pid));
  ::unlink("/run/memcached/elsewhere");
}

}  // namespace
