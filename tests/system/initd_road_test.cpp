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

#include <fmt/format.h>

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
      if (last > 0) {
        ASSERT_TRUE(wait_child(last, "a child that exits at once"));
      }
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
    for (const char* m : {"Zinitd", "Nginx", "Zhot", "Zreload", "Zreloadend", "Zmove"}) {
      Ran cp = run("/bin/cp", {env("ZEMBRA_BUILD_DIR") + "/fixture-modules/Zembra/ServiceManager/Services/" +
                                   m + ".so", dest + "/"});
      ASSERT_EQ(cp.status, 0) << describe(cp);
    }
    // What systemd's tmpfiles would make for memcached.
    ASSERT_EQ(run("/usr/bin/install", {"-d", "-o", "memcache", "-g", "memcache", "/run/memcached"}).status, 0);
    // The monitor knows these services: they count as installed.
    for (const char* s : {"memcached", "nginx", "zinitd", "zhot", "zgen", "zblind", "zbrief", "zreload", "zreloadend",
                          "zmove", "zunknown", "zusage"}) {
      write_file(std::string("/etc/zembra/monvexd.d/") + s, "");
    }
    for (const char* name : {"memcached", "nginx", "zinitd", "zhot", "zgen", "zblind", "zbrief", "zreload",
                             "zreloadend", "zmove", "zunknown", "zusage"}) {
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
    // Services without a class of their own, known only by their init
    // scripts, which keep their daemon's pid where the command does not
    // look.  zgen's script has a status action; zblind's has none, its
    // start refuses (exit 1) while its daemon runs, and its stop exits with
    // the code in /run/zblind.stoprc (leaving the daemon up when that is not
    // 0, as a stop that fails when nothing runs would); zbrief's daemon ends
    // half a second after the start.
    write_file("/etc/init.d/zgen",
               "#!/bin/sh\n"
               "case \"$1\" in\n"
               "  start) " + daemon + " simple </dev/null >/dev/null 2>&1 &\n"
               "    echo $! > /run/zgen.daemon ;;\n"
               "  stop) kill \"$(cat /run/zgen.daemon)\" ;;\n"
               "  status) kill -0 \"$(cat /run/zgen.daemon 2>/dev/null)\" 2>/dev/null && exit 0; exit 3 ;;\n"
               "esac\n",
               0755);
    auto refusing_start_and_stop = [&daemon](const std::string& name) {
      const std::string keep = "/run/" + name + ".daemon";
      return "  start) p=$(cat " + keep + " 2>/dev/null)\n"
             "    [ -n \"$p\" ] && grep -qs '^State:.[RSDT]' /proc/$p/status && { echo '" + name + " runs'; exit 1; }\n"
             "    " + daemon + " simple </dev/null >/dev/null 2>&1 &\n"
             "    echo $! > " + keep + " ;;\n"
             "  stop) rc=$(cat /run/zblind.stoprc 2>/dev/null || echo 0)\n"
             "    p=$(cat " + keep + " 2>/dev/null)\n"
             "    if [ \"$rc\" = 0 ] && [ -n \"$p\" ]; then kill \"$p\"; n=0\n"
             "      while grep -qs '^State:.[RSDT]' /proc/$p/status && [ $n -lt 100 ]; do sleep 0.05; n=$((n+1)); done\n"
             "    fi\n"
             "    exit \"$rc\" ;;\n";
    };
    write_file("/etc/init.d/zblind", "#!/bin/sh\ncase \"$1\" in\n" + refusing_start_and_stop("zblind") + "esac\n", 0755);
    // zunknown's status action runs what /run/zunknown.status holds (an
    // exit code, or a wait longer than the status may take); its start and
    // stop are zblind's.  zusage has no status action: the word stands only
    // in its usage line, and unknown words exit 3.
    write_file("/etc/init.d/zunknown",
               "#!/bin/sh\n"
               "case \"$1\" in\n"
               + refusing_start_and_stop("zunknown") +
               "  status) . /run/zunknown.status ;;\n"
               "esac\n",
               0755);
    write_file("/etc/init.d/zusage",
               "#!/bin/sh\n"
               "case \"$1\" in\n"
               "  start) " + daemon + " simple </dev/null >/dev/null 2>&1 &\n"
               "    echo $! > /run/zusage.daemon ;;\n"
               "  stop) [ -s /run/zusage.daemon ] && kill \"$(cat /run/zusage.daemon)\"; exit 0 ;;\n"
               "  *) echo \"Usage: $0 {start|stop|status|restart}\" >&2; exit 3 ;;\n"
               "esac\n",
               0755);
    write_file("/etc/init.d/zbrief",
               "#!/bin/sh\n"
               "case \"$1\" in\n"
               "  start) sh -c 'echo $$ > /run/zbrief.daemon; exec sleep 0.5' </dev/null >/dev/null 2>&1 & ;;\n"
               "  stop) ;;\n"
               "  status) kill -0 \"$(cat /run/zbrief.daemon 2>/dev/null)\" 2>/dev/null && exit 0; exit 3 ;;\n"
               "esac\n",
               0755);
    // Services that can be reloaded (classes of their own without a pid
    // file; their scripts' status actions see the daemon): zreload's
    // reload leaves the daemon running, zreloadend's ends it and still
    // exits 0.
    for (const char* name : {"zreload", "zreloadend"}) {
      const std::string keep = "/run/" + std::string(name) + ".daemon";
      write_file(std::string("/etc/init.d/") + name,
                 "#!/bin/sh\n"
                 "case \"$1\" in\n"
                 "  start) " + daemon + " simple </dev/null >/dev/null 2>&1 &\n"
                 "    echo $! > " + keep + " ;;\n"
                 "  stop) kill \"$(cat " + keep + ")\" ;;\n"
                 "  reload) kill " + (std::string(name) == "zreload" ? "-0" : "-TERM") + " \"$(cat " + keep +
                     ")\" ;;\n"
                 "  status) kill -0 \"$(cat " + keep + " 2>/dev/null)\" 2>/dev/null && exit 0; exit 3 ;;\n"
                 "esac\n",
                 0755);
    }
    // A class with a pid file whose script's reload is a stop and a start
    // (a new daemon), or, as /run/zmove.reload says, a stop that leaves a
    // process of root's under a pid file of another account's.
    write_file("/etc/init.d/zmove",
               "#!/bin/sh\n"
               "case \"$1\" in\n"
               "  start) " + daemon + " moving /run/zmove.pid </dev/null >/dev/null 2>&1 ;;\n"
               "  stop) p=$(cat /run/zmove.pid 2>/dev/null)\n"
               "    if [ -n \"$p\" ]; then kill \"$p\"; n=0\n"
               "      while grep -qs '^State:.[RSDT]' /proc/$p/status && [ $n -lt 100 ]; do sleep 0.05; n=$((n+1)); done\n"
               "    fi\n"
               "    rm -f /run/zmove.pid ;;\n"
               "  reload) \"$0\" stop\n"
               "    if [ \"$(cat /run/zmove.reload 2>/dev/null)\" = stranger ]; then\n"
               "      sleep 1000 </dev/null >/dev/null 2>&1 & echo $! > /run/zmove.pid; chown 65534 /run/zmove.pid\n"
               "    else \"$0\" start; fi ;;\n"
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

// The process that the pid file names is signalled only on evidence that it
// is the service's.  A process younger than the pid file needs it, and so
// does any process under a pid file that another account could change (one
// of root's then needs the service's program, one of another account must
// be the pid file owner's or the service's); the service's name is no
// evidence for a process of root's.  A live process left alone may still
// be the service's: the status does not show it, the run names it, and the
// stop is no success.
TEST_F(InitdRoad, APidFileProcessIsTheServicesOnlyOnEvidence) {
  struct timeval hour_ago[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ::symlink("/bin/sleep", "/run/zinitd-helper");
  struct Case {
    const char* state;
    const char* mode;     // started by the init script, or nullptr
    const char* program;  // else a process of the test's: program and its owner
    uid_t owner;
    bool touched;          // the pid file's time an hour back
    bool pidfile_nobodys;  // the pid file belongs to nobody
    bool signalled;
  };
  const std::vector<Case> cases = {
      {"a touched pid file, the daemon that its rules name", "reload", nullptr, 0, true, false, true},
      {"a stale pid file, a newer process of root's", nullptr, "/bin/sleep", 0, true, false, false},
      {"a stale pid file, a newer process of root's that the name fits", nullptr, "/run/zinitd-helper", 0, true,
       false, false},
      {"a stale pid file, a newer process of another account's", nullptr, "/bin/sleep", 65534, true, false, false},
      {"a pid file of another account's, a process of root's that the name fits", nullptr, "/run/zinitd-helper", 0,
       false, true, false},
      {"a pid file of another account's, a process of that account's that the name fits", nullptr,
       "/run/zinitd-helper", 65534, false, true, true},
      {"a pid file of another account's, a third account's process that the name fits", nullptr,
       "/run/zinitd-helper", 12345, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    ::unlink("/run/zinitd.pid");
    pid_t pid = -1;
    if (c.mode) {
      write_file("/run/zinitd.mode", std::string(c.mode) + "\n");
      Ran start = bounce("zinitd", {"--restart"});
      ASSERT_EQ(start.status, 0) << describe(start);
      pid = pid_in("/run/zinitd.pid").value_or(-1);
    } else {
      // Left to the root's init to reap, as a daemon is.
      const std::string as = fmt::format("/usr/bin/setpriv --reuid={0} --regid={0} --clear-groups ", c.owner);
      Ran bg = run("/bin/sh", {"-c", as + c.program + " 1000 </dev/null >/dev/null 2>&1 & echo $!"});
      ASSERT_EQ(bg.status, 0) << describe(bg);
      pid = static_cast<pid_t>(std::atol(bg.out.c_str()));
      for (int i = 0; i < 100 && slurp("/proc/" + std::to_string(pid) + "/cmdline").find("1000") == std::string::npos;
           ++i) {
        ::usleep(10000);
      }
      write_file("/run/zinitd.pid", std::to_string(pid) + "\n");
    }
    ASSERT_GT(pid, 1);
    if (c.touched) {
      ASSERT_EQ(::utimes("/run/zinitd.pid", hour_ago), 0);
    }
    if (c.pidfile_nobodys) {
      ASSERT_EQ(::chown("/run/zinitd.pid", 65534, 65534), 0);
    }
    if (!c.signalled) {
      Ran status = bounce("zinitd", {"--status"});
      EXPECT_NE(status.status, 0) << describe(status);
      EXPECT_EQ(status.out.find("1000"), std::string::npos) << "not the service's process: " << describe(status);
    }
    Ran stop = bounce("zinitd", {"--stop", "--verbose"});
    if (c.signalled) {
      EXPECT_EQ(stop.status, 0) << describe(stop);
      EXPECT_NE(stop.out.find("stopped successfully"), std::string::npos) << describe(stop);
      for (int i = 0; i < 20 && alive(pid); ++i) ::usleep(100000);
      EXPECT_FALSE(alive(pid)) << "the daemon itself was signalled";
    } else {
      EXPECT_EQ(stop.status, 255) << describe(stop);
      EXPECT_EQ(stop.all().find("successfully"), std::string::npos) << describe(stop);
      EXPECT_EQ(stop.all().find("is not running"), std::string::npos) << describe(stop);
      EXPECT_NE(stop.err.find("Pid " + std::to_string(pid) + " of the pid file “/run/zinitd.pid”"), std::string::npos)
          << "the run names what it left alone: " << describe(stop);
      EXPECT_TRUE(alive(pid)) << "left alone";
      // The service itself is down: its start takes the pid file for stale
      // and starts the daemon, leaving the process alone again.
      write_file("/run/zinitd.mode", "simple\n");
      Ran start = bounce("zinitd", {"--restart", "--verbose"});
      EXPECT_EQ(start.status, 0) << describe(start);
      auto daemon = pid_in("/run/zinitd.pid");
      EXPECT_TRUE(daemon && *daemon != pid && alive(*daemon)) << describe(start);
      EXPECT_TRUE(alive(pid)) << "left alone by the start";
      if (daemon && *daemon != pid) ::kill(*daemon, SIGKILL);
    }
    ::kill(pid, SIGKILL);
    ::unlink("/run/zinitd.pid");
  }
  ::unlink("/run/zinitd-helper");
}

// What can see a service running decides its stop's not-running shortcut
// and its answer: a service known only by an init script with a status
// action, or by none at all (then the script's own exit codes judge), and
// a class whose pid file is missing or stale while the daemon that its
// stray-process rules name runs.  A restart never leaves two daemons, a
// stop after which the service may still run is no success, and neither is
// a reload after which it no longer runs.
TEST_F(InitdRoad, WhatCanSeeAServiceRunning) {
  struct Case {
    const char* state;
    const char* service;
    const char* pidfile_left;  // the daemon's pid file, as the state leaves it ("" removed)
    const char* action;
    int stop_rc;  // zblind's and zunknown's stop exit code
    int status;
    bool daemon_left;  // the daemon from before is still there
    size_t daemons_after;    // how many of the service's daemons run afterwards
    bool down_first = false;       // the daemon is ended before the action
    const char* reload = "";       // zmove's kind of reload
    const char* status_action = nullptr;  // what zunknown's status runs once the daemon is up (else it looks)
  };
  // zunknown's status action as a status action should be.
  const std::string looks = "kill -0 \"$(cat /run/zunknown.daemon 2>/dev/null)\" 2>/dev/null && exit 0; exit 3\n";
  const std::vector<Case> cases = {
      {"script with a status action, stop", "zgen", nullptr, "--stop", 0, 0, false, 0},
      {"script with a status action, restart", "zgen", nullptr, "--restart", 0, 0, false, 1},
      {"script without status action, stop", "zblind", nullptr, "--stop", 0, 0, false, 0},
      {"script without status action, restart", "zblind", nullptr, "--restart", 0, 0, false, 1},
      {"script without status action whose stop fails, stop", "zblind", nullptr, "--stop", 1, 255, true, 1},
      {"script without status action whose stop fails, restart", "zblind", nullptr, "--restart", 1, 255, true, 1},
      {"script without status action whose stop fails while nothing runs, restart", "zblind", nullptr, "--restart", 1,
       0, false, 1, true},
      {"script without status action whose stop fails while nothing runs, start", "zblind", nullptr, "start", 1, 0,
       false, 1, true},
      {"class with its pid file missing, stop", "zinitd", "", "--stop", 0, 0, false, 0},
      {"class with its pid file missing, restart", "zinitd", "", "--restart", 0, 0, false, 1},
      {"class with a stale pid file, restart", "zinitd", "999999\n", "--restart", 0, 0, false, 1},
      {"script whose reload leaves the daemon running, reload", "zreload", nullptr, "--reload", 0, 0, true, 1},
      {"script whose reload ends the daemon and exits 0, reload", "zreloadend", nullptr, "--reload", 0, 255, false,
       0},
      {"script whose reload stops and starts the daemon, reload", "zmove", nullptr, "--reload", 0, 0, false, 1, false,
       "restart"},
      {"script whose reload leaves a process that is not the service's, reload", "zmove", nullptr, "--reload", 0, 255,
       false, 0, false, "stranger"},
      {"script whose status cannot tell, stop", "zunknown", nullptr, "--stop", 0, 0, false, 0, false, "", "exit 4"},
      {"script whose status cannot tell, stop that fails", "zunknown", nullptr, "--stop", 1, 255, true, 1, false, "",
       "exit 4"},
      {"script whose status cannot tell, restart", "zunknown", nullptr, "--restart", 0, 0, false, 1, false, "",
       "exit 4"},
      {"script whose status cannot tell, restart whose stop fails", "zunknown", nullptr, "--restart", 1, 255, true, 1,
       false, "", "exit 4"},
      {"script whose status cannot tell, restart whose stop fails while nothing runs", "zunknown", nullptr,
       "--restart", 1, 0, false, 1, true, "", "exit 4"},
      {"script whose status hangs, stop", "zunknown", nullptr, "--stop", 0, 0, false, 0, false, "", "sleep 60"},
      {"script with status only in its usage line, stop", "zusage", nullptr, "--stop", 0, 0, false, 0},
      {"script with status only in its usage line, restart", "zusage", nullptr, "--restart", 0, 0, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    const std::string service = c.service;
    const std::string daemon_file = service == "zinitd" || service == "zmove" ? "/run/" + service + ".pid"
                                                                            : "/run/" + service + ".daemon";
    write_file("/run/zblind.stoprc", "0\n");
    write_file("/run/zmove.reload", std::string(c.reload) + "\n");
    write_file("/run/zinitd.mode", "reload\n");  // the rules name this daemon
    write_file("/run/zunknown.status", looks);
    Ran start = bounce(service, {"--restart"});
    ASSERT_EQ(start.status, 0) << describe(start);
    auto before = pid_in(daemon_file);
    ASSERT_TRUE(before && alive(*before)) << describe(start);
    if (c.down_first) {
      Ran down = run("/etc/init.d/" + service, {"stop"});
      ASSERT_EQ(down.status, 0) << describe(down);
      ASSERT_FALSE(alive(*before));
    }
    if (c.pidfile_left) {
      if (*c.pidfile_left) {
        write_file(daemon_file, c.pidfile_left);
      } else {
        ::unlink(daemon_file.c_str());
      }
    }
    write_file("/run/zblind.stoprc", std::to_string(c.stop_rc) + "\n");
    write_file("/run/zunknown.status", c.status_action ? std::string(c.status_action) + "\n" : looks);
    Ran r = bounce(service, {c.action, "--verbose"});
    EXPECT_EQ(r.status, c.status) << describe(r);
    EXPECT_EQ(r.out.find("is not running"), std::string::npos) << "the shortcut was taken: " << describe(r);
    if (c.status != 0) {
      EXPECT_EQ(r.out.find("successfully"), std::string::npos) << describe(r);
    }
    if (c.status == 0 && std::string(c.action) == "--reload") {
      EXPECT_NE(r.out.find("reloaded successfully"), std::string::npos) << describe(r);
    }
    for (int i = 0; i < 20 && !c.daemon_left && alive(*before); ++i) ::usleep(100000);
    EXPECT_EQ(alive(*before), c.daemon_left) << describe(r);
    const std::string daemons = service == "zinitd"  ? "zfixture-daemon reload"
                                : service == "zmove" ? "zfixture-daemon moved"
                                                     : "sleep infinity";
    EXPECT_EQ(pids_running(daemons).size(), c.daemons_after) << describe(r);
    write_file("/run/zblind.stoprc", "0\n");
    for (pid_t p : pids_running(daemons)) ::kill(p, SIGKILL);
    for (pid_t p : pids_running("sleep 1000")) ::kill(p, SIGKILL);
    ::unlink(daemon_file.c_str());
  }
  // A service that is down is not stopped again: the status action says so.
  Ran down = bounce("zgen", {"--stop", "--verbose"});
  EXPECT_EQ(down.status, 0) << describe(down);
  EXPECT_NE(down.out.find("is not running"), std::string::npos) << describe(down);
  // A status that cannot tell is reported as such, never as "running".
  write_file("/run/zunknown.status", "exit 4\n");
  Ran unknown = bounce("zunknown", {"--status"});
  EXPECT_NE(unknown.out.find("cannot tell"), std::string::npos) << describe(unknown);
  EXPECT_EQ(unknown.out.find("says that it runs"), std::string::npos) << describe(unknown);
  ::unlink("/run/zunknown.status");
}

// A daemon that comes up and ends half a second later has not been started.
TEST_F(InitdRoad, AStartWhoseDaemonEndsAtOnceFails) {
  Ran r = bounce("zbrief", {"--restart", "--verbose"});
  EXPECT_EQ(r.status, 255) << describe(r);
  EXPECT_NE(r.all().find("StartError"), std::string::npos) << describe(r);
  EXPECT_EQ(r.out.find("successfully"), std::string::npos) << describe(r);
}

// Another caller than root changes nothing: a restart, a stop and a reload
// end with a message and a non-zero exit, the daemon untouched; the status
// still answers.
TEST_F(InitdRoad, AnotherCallerThanRootChangesNothing) {
  ::unlink("/run/zinitd.pid");
  write_file("/run/zinitd.mode", "simple\n");
  Ran start = bounce("zinitd", {"--restart"});
  ASSERT_EQ(start.status, 0) << describe(start);
  auto pid = pid_in("/run/zinitd.pid");
  ASSERT_TRUE(pid);
  auto as_nobody = [](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                     kSbin + "/svcbounce_zinitd"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run("/usr/bin/setpriv", argv);
  };
  for (const char* action : {"--restart", "--stop"}) {
    SCOPED_TRACE(action);
    Ran r = as_nobody({action, "--verbose"});
    EXPECT_NE(r.status, 0) << describe(r);
    EXPECT_NE(r.err.find("Only root can"), std::string::npos) << describe(r);
    EXPECT_EQ(r.all().find("successfully"), std::string::npos) << describe(r);
    EXPECT_EQ(pid_in("/run/zinitd.pid"), pid);
    EXPECT_TRUE(alive(*pid));
  }
  Ran status = as_nobody({"--status"});
  EXPECT_EQ(status.status, 0) << describe(status);
  Ran stop = bounce("zinitd", {"--stop"});
  EXPECT_EQ(stop.status, 0) << describe(stop);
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
