// The command as a user runs it, against the real systemd booted as PID 1
// of the throwaway root (tests/sandbox/sandbox --systemd): memcached and
// nginx from Debian, and small fixture daemons of ours where a behaviour
// needs one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "data/panel_paths.h"
#include "system/system_support.h"
#include "services/enabled.h"
#include "svcbounce/lock.h"

namespace {

using namespace std::chrono_literals;
using namespace SystemSupport;

const std::string kPrefix = "/usr/local";
const std::string kSbin(Zembra::PanelPaths::BIN_DIR);  // where the install puts the command
const std::string kSuspendDir = "/var/zembra/monvexd/suspended";

std::string fixture_dir() { return env("ZEMBRA_SOURCE_DIR") + "/tests/system/fixtures"; }

// Writes a unit of the fixture daemon and loads it.
void fixture_unit(const std::string& name, const std::string& service_section) {
  std::ofstream("/etc/systemd/system/" + name + ".service")
      << "[Unit]\nDescription=svcbounce fixture " << name << "\n\n[Service]\n"
      << service_section << "\n";
}

// The services the tests run, each with its command name.
const char* const kServices[] = {"memcached", "nginx",   "zfail",    "znoterm", "zoneshot", "zforking",
                                 "zslow",     "zreload", "zslowpid", "zrefuse", "zsurvive", "zkeep",
                                 "zauto",     "zdies",   "zterm",    "zloop",   "zstopper", "zreloadend",
                                 "zmask",     "zgone",   "zmove"};

// Waits up to 10 s until PROP of UNIT reads VALUE.
bool wait_for(const std::string& unit, const std::string& prop, const std::string& value) {
  for (int i = 0; i < 200; ++i) {
    if (show(unit, prop) == value) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Monotonic seconds.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The journal of UNIT, one message per line.
std::string journal_of(const std::string& unit) {
  return run("/usr/bin/journalctl", {"-u", unit, "-o", "cat", "--no-pager"}).out;
}

// How often LINE is in TEXT.
int occurrences(const std::string& text, const std::string& line) {
  int n = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

// Waits up to 10 s until the journal of UNIT holds LINE more than BEFORE
// times; what the journal holds by then.
std::string wait_for_journal(const std::string& unit, int before, const std::string& line) {
  std::string seen;
  for (int i = 0; i < 100; ++i) {
    seen = journal_of(unit);
    if (occurrences(seen, line) > before) break;
    std::this_thread::sleep_for(100ms);
  }
  return seen;
}

// The pids in the control group of UNIT.
std::string cgroup_procs(const std::string& unit) {
  return slurp("/sys/fs/cgroup/system.slice/" + unit + ".service/cgroup.procs");
}

class SystemdActions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(::getppid() == 1, false);
    Ran state = systemctl({"is-system-running"});
    ASSERT_TRUE(state.out.starts_with("running") || state.out.starts_with("degraded"))
        << "these tests need systemd as PID 1 (sandbox --systemd): " << state.out;
    Ran inst = run("/usr/bin/cmake", {"--install", env("ZEMBRA_BUILD_DIR"), "--prefix", kPrefix});
    ASSERT_EQ(inst.status, 0) << describe(inst);
    // What the panel's installation leaves on a server.
    for (const char* d : {"/usr/local/zembra", "/usr/local/zembra/logs", "/var/zembra", "/var/zembra/monvexd",
                          "/var/zembra/custom_modules", "/var/zembra/custom_modules/Zembra",
                          "/var/zembra/custom_modules/Zembra/ServiceManager",
                          "/var/zembra/custom_modules/Zembra/ServiceManager/Services"}) {
      ::mkdir(d, 0755);
    }
    // Every service the tests run counts as installed.
    ::mkdir("/etc/zembra", 0755);
    ::mkdir("/etc/zembra/monvexd.d", 0755);
    for (const char* name : kServices) {
      std::ofstream(std::string("/etc/zembra/monvexd.d/") + name) << "";
    }
    for (const char* m : {"Zreload", "Zslowpid", "Zdies", "Zloop", "Zreloadend", "Zmove"}) {
      Ran cp = run("/bin/cp", {env("ZEMBRA_BUILD_DIR") + "/fixture-modules/Zembra/ServiceManager/"
                                   "Services/" + m + ".so",
                               "/var/zembra/custom_modules/Zembra/ServiceManager/Services/"});
      ASSERT_EQ(cp.status, 0) << describe(cp);
    }
    const std::string d = fixture_dir() + "/zfixture-daemon";
    fixture_unit("zfail", "Type=forking\nExecStart=" + d + " fail\n");
    fixture_unit("znoterm", "Type=simple\nExecStart=" + d + " noterm\nTimeoutStopSec=2\n");
    fixture_unit("zoneshot", "Type=oneshot\nRemainAfterExit=yes\nExecStart=/bin/true\n");
    fixture_unit("zforking", "Type=forking\nExecStart=" + d + " forking\n");
    fixture_unit("zslow", "Type=simple\nExecStartPre=/bin/sleep 4\nExecStart=" + d + " simple\n");
    fixture_unit("zreload", "Type=simple\nExecStart=" + d +
                                " reload /run/zreload.count\nExecReload=/bin/kill -HUP $MAINPID\n");
    fixture_unit("zslowpid", "Type=simple\nExecStart=" + d + " slowpid /run/zslowpid.pid\n");
    // Units whose stop, start or restart does not do what was asked.
    std::ofstream("/etc/systemd/system/zrefuse.service")
        << "[Unit]\nDescription=svcbounce fixture zrefuse\nRefuseManualStop=yes\n\n[Service]\n"
        << "Type=simple\nExecStart=" << d << " simple\n";
    fixture_unit("zsurvive", "Type=simple\nExecStart=" + d + " noterm\nTimeoutStopSec=1\nSendSIGKILL=no\n");
    fixture_unit("zkeep", "Type=simple\nExecStart=" + d + " simple\nKillMode=none\n");
    fixture_unit("zauto", "Type=simple\nExecStart=/bin/sh -c 'sleep 0.2; exit 1'\nRestart=always\nRestartSec=3\n");
    // Its first process runs; every later one dies a moment after it started.
    fixture_unit("zdies", "Type=simple\nExecStart=/bin/sh -c 'if [ -e /run/zdies.once ]; then sleep 0.3; exit 1; "
                          "fi; touch /run/zdies.once; exec sleep infinity'\n");
    fixture_unit("zterm", "Type=simple\nExecStart=" + d + " simple\n");
    // A crash loop: each process dies 0.7 s after its start and systemd
    // starts the next one, without a limit on how often.
    std::ofstream("/etc/systemd/system/zloop.service")
        << "[Unit]\nDescription=svcbounce fixture zloop\nStartLimitIntervalSec=0\n\n[Service]\n"
        << "Type=simple\nExecStart=/bin/sh -c 'sleep 0.7; exit 1'\nRestart=on-failure\nRestartSec=100ms\n";
    // Its stop asks the daemon to end, which it does a second later; systemd
    // itself signals nothing.
    fixture_unit("zstopper", "Type=simple\nExecStart=/bin/sh -c 'trap \"sleep 1; exit 0\" USR1; "
                             "while :; do sleep 0.1; done'\nExecStop=/bin/kill -USR1 $MAINPID\n"
                             "KillMode=none\nTimeoutStopSec=10\n");
    // Its reload signal ends the daemon.
    fixture_unit("zreloadend", "Type=simple\nExecStart=" + d + " simple\nExecReload=/bin/kill -TERM $MAINPID\n");
    // On its reload signal the daemon hands over to a fresh copy of itself,
    // which rewrites the pid file before the old one ends; systemd follows.
    fixture_unit("zmove", "Type=forking\nPIDFile=/run/zmove.pid\nExecStart=" + d +
                              " moving /run/zmove.pid\nExecReload=/bin/kill -HUP $MAINPID\n");
    // In the vendor directory, so that a mask in /etc/systemd/system covers it.
    std::ofstream("/lib/systemd/system/zmask.service")
        << "[Unit]\nDescription=svcbounce fixture zmask\n\n[Service]\nType=simple\nExecStart=" << d << " simple\n";
    // Every process dies a moment after its start; no class of its own.
    fixture_unit("zgone", "Type=simple\nExecStart=/bin/sh -c 'sleep 0.3; exit 1'\n");
    ASSERT_EQ(systemctl({"daemon-reload"}).status, 0);
    for (const char* name : kServices) {
      std::string link = kSbin + "/svcbounce_" + name;
      if (::access(link.c_str(), X_OK) != 0) {
        ASSERT_EQ(::symlink((kSbin + "/svcbounce_base").c_str(), link.c_str()), 0) << link;
      }
    }
  }

  static Ran bounce(const std::string& service, const std::vector<std::string>& args = {}) {
    return run(kSbin + "/svcbounce_" + service, args);
  }

  // The run lock of SERVICE, where the lock's own module puts it, exists
  // (every run has taken it) and nobody holds it.
  static ::testing::AssertionResult lock_is_free(const std::string& service) {
    std::string path = Zembra::SvcBounce::get_run_lock_file_for_service(service);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return ::testing::AssertionFailure() << "no run lock file at " << path << ": " << std::strerror(errno);
    struct stat st{};
    bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    bool free = regular && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    if (!regular) return ::testing::AssertionFailure() << path << " is not a regular file";
    if (!free) return ::testing::AssertionFailure() << "the run lock " << path << " is held";
    return ::testing::AssertionSuccess();
  }
};

TEST_F(SystemdActions, RestartOfARunningUnit) {
  ASSERT_EQ(systemctl({"start", "memcached"}).status, 0);
  std::string before = show("memcached.service", "MainPID");
  Ran r = bounce("memcached", {"restart"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(show("memcached.service", "ActiveState"), "active");
  EXPECT_NE(show("memcached.service", "MainPID"), before);
  EXPECT_NE(r.out.find("done"), std::string::npos) << describe(r);
  EXPECT_TRUE(lock_is_free("memcached"));
}

TEST_F(SystemdActions, StartOfAStoppedUnit) {
  systemctl({"stop", "nginx"});
  Ran r = bounce("nginx", {"start"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(show("nginx.service", "ActiveState"), "active");
}

TEST_F(SystemdActions, StopSuspendsTheServiceInTheMonitor) {
  ASSERT_EQ(systemctl({"start", "memcached"}).status, 0);
  long long before = std::time(nullptr);
  Ran r = bounce("memcached", {"stop"});
  long long after = std::time(nullptr);
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(show("memcached.service", "ActiveState"), "inactive");
  std::string file = kSuspendDir + "/memcached";
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  long long until = std::stoll(slurp(file));
  EXPECT_GE(until, before + 600);
  EXPECT_LE(until, after + 600);
  // A second stop finds it down and says so.
  Ran again = bounce("memcached", {"stop"});
  EXPECT_EQ(again.status, 0) << describe(again);
  EXPECT_NE(again.out.find("not running"), std::string::npos) << describe(again);
}

TEST_F(SystemdActions, StopOfADaemonThatIgnoresTerm) {
  ASSERT_EQ(systemctl({"start", "znoterm"}).status, 0);
  Ran r = bounce("znoterm", {"stop"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_NE(show("znoterm.service", "ActiveState"), "active");
}

TEST_F(SystemdActions, StatusAndCheck) {
  ASSERT_EQ(systemctl({"restart", "memcached"}).status, 0);
  std::string pid = show("memcached.service", "MainPID");
  Ran status = bounce("memcached", {"--status"});
  EXPECT_EQ(status.status, 0) << describe(status);
  EXPECT_NE(status.out.find(pid), std::string::npos) << describe(status);
  EXPECT_NE(status.out.find("[systemd"), std::string::npos) << describe(status);
  Ran check = bounce("memcached", {"--check"});
  EXPECT_EQ(check.status, 0) << describe(check);

  systemctl({"stop", "memcached"});
  Ran down = bounce("memcached", {"--status"});
  EXPECT_NE(down.status, 0) << describe(down);
}

TEST_F(SystemdActions, StatusOfOneshotAndForkingUnits) {
  ASSERT_EQ(systemctl({"restart", "zoneshot"}).status, 0);
  Ran oneshot = bounce("zoneshot", {"--status"});
  EXPECT_EQ(oneshot.status, 0) << describe(oneshot);
  EXPECT_NE(oneshot.out.find("active unit [systemd]"), std::string::npos) << describe(oneshot);

  ASSERT_EQ(systemctl({"restart", "zforking"}).status, 0);
  Ran forking = bounce("zforking", {"--status"});
  EXPECT_EQ(forking.status, 0) << describe(forking);
  EXPECT_NE(forking.out.find("sleep infinity"), std::string::npos) << describe(forking);
  systemctl({"stop", "zforking"});
}

TEST_F(SystemdActions, AUnitThatFailsToStart) {
  const std::string kLine = "zfixture: refusing to start";
  const int before = occurrences(journal_of("zfail.service"), kLine);
  Ran r = bounce("zfail", {"restart"});
  EXPECT_EQ(r.status, 255) << describe(r);
  std::string all = r.out + r.err;
  EXPECT_NE(all.find("Zembra::Exception::Services::StartError"), std::string::npos)
      << describe(r);
  EXPECT_NE(all.find("zfail"), std::string::npos) << describe(r);
  EXPECT_NE(all.find("Service Status"), std::string::npos) << describe(r);
  EXPECT_EQ(r.out.find("restarted successfully"), std::string::npos) << describe(r);
  EXPECT_NE(show("zfail.service", "ActiveState"), "active");
  // The unit's startup log is what systemd shows of the unit's log, with
  // the daemon's own words.  journald stores them in its own time, so the
  // failing run may show the log without them; once the journal holds them,
  // a run that starts nothing (a stop of the failed unit) shows what systemd
  // shows.  systemd shows the log from the unit's last start on, by its own
  // clock: on a loaded machine a line that the daemon wrote at once can
  // predate that start, and then neither shows it.
  std::string journal = wait_for_journal("zfail.service", before, kLine);
  ASSERT_GT(occurrences(journal, kLine), before) << "the journal after 10 s:\n" << journal;
  Ran peer = systemctl({"status", "--no-pager", "--", "zfail.service"});
  Ran shown = bounce("zfail", {"stop"});
  if (peer.out.find(kLine) != std::string::npos) {
    EXPECT_NE((shown.out + shown.err).find(kLine), std::string::npos)
        << describe(shown) << "\nsystemd shows:\n" << peer.out;
  }
  Ran again = bounce("zfail", {"restart"});
  EXPECT_EQ(again.status, 255) << describe(again);
  EXPECT_TRUE(lock_is_free("zfail"));
}

TEST_F(SystemdActions, SigtermInTheMiddleOfARestart) {
  systemctl({"stop", "zslow"});
  const std::string prog = kSbin + "/svcbounce_zslow";
  Started child = start_child([&] { ::execl(prog.c_str(), prog.c_str(), "restart", nullptr); });
  std::this_thread::sleep_for(1500ms);
  ::kill(child.pid, SIGTERM);
  Ran r = finish_child(child);
  ASSERT_TRUE(WIFEXITED(r.wait_status)) << "wait status " << r.wait_status << "\n" << describe(r);
  EXPECT_EQ(WEXITSTATUS(r.wait_status), 143) << describe(r);
  EXPECT_TRUE(lock_is_free("zslow"));
  Ran next = bounce("zslow", {"restart"});
  EXPECT_EQ(next.status, 0) << describe(next);
  EXPECT_EQ(show("zslow.service", "ActiveState"), "active");
  systemctl({"stop", "zslow"});
}

TEST_F(SystemdActions, ReloadWhereTheUnitSupportsIt) {
  ASSERT_EQ(systemctl({"restart", "zreload"}).status, 0);
  ::unlink("/run/zreload.count");
  Ran r = bounce("zreload", {"--reload"});
  EXPECT_EQ(r.status, 0) << describe(r);
  for (int i = 0; i < 50 && slurp("/run/zreload.count").empty(); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(slurp("/run/zreload.count"), "1\n");
  // nginx's object does not offer reloading: nothing is done, and that is no error.
  ASSERT_EQ(systemctl({"restart", "nginx"}).status, 0);
  std::string pid = show("nginx.service", "MainPID");
  Ran n = bounce("nginx", {"--reload"});
  EXPECT_EQ(n.status, 0) << describe(n);
  EXPECT_EQ(show("nginx.service", "MainPID"), pid);
  systemctl({"stop", "zreload"});
}

TEST_F(SystemdActions, SlowPidFileAndAStalePidFile) {
  systemctl({"stop", "zslowpid"});
  // A pid file left by a process that has ended.
  pid_t dead = start_child([] { ::_exit(0); }, false).pid;
  ASSERT_TRUE(wait_child(dead, "a child that exits at once"));
  std::ofstream("/run/zslowpid.pid") << dead << "\n";
  Ran r = bounce("zslowpid", {"restart"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(show("zslowpid.service", "ActiveState"), "active");
  EXPECT_EQ(slurp("/run/zslowpid.pid"), show("zslowpid.service", "MainPID") + "\n");
  systemctl({"stop", "zslowpid"});
}

TEST_F(SystemdActions, AStrayPortHolderIsKilledBeforeTheStart) {
  systemctl({"stop", "memcached"});
  pid_t stray = ::fork();
  if (stray == 0) {
    ::execl("/usr/bin/python3", "python3", "-c",
            "import socket,time\n"
            "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
            "s.bind(('127.0.0.1', 11211)); s.listen(1)\n"
            "while True: time.sleep(1)\n",
            nullptr);
    ::_exit(127);
  }
  for (int i = 0; i < 100; ++i) {
    if (run("/usr/bin/ss", {"-Hltn", "sport = :11211"}).out.find("11211") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  Ran r = bounce("memcached", {"restart"});
  EXPECT_EQ(r.status, 0) << describe(r);
  int st = 0;
  const bool ended = ::waitpid(stray, &st, WNOHANG) == stray;
  EXPECT_TRUE(ended) << "the stray holder still runs";
  if (!ended) {
    ::kill(stray, SIGKILL);
    wait_child(stray, "the killed stray holder");
  }
  EXPECT_EQ(show("memcached.service", "ActiveState"), "active");
}

TEST_F(SystemdActions, AServiceTheRolesDoNotAllowIsRefused) {
  ASSERT_EQ(systemctl({"restart", "nginx"}).status, 0);
  ::mkdir("/var/zembra/roles", 0755);
  ::mkdir("/var/zembra/roles/disabled", 0755);
  std::ofstream("/var/zembra/roles/disabled/WebServer") << "";
  Ran running = bounce("nginx", {"restart"});
  EXPECT_NE(running.status, 0) << describe(running);
  EXPECT_NE(show("nginx.service", "ActiveState"), "active") << "a refused service is stopped";
  Ran stopped = bounce("nginx", {"start"});
  EXPECT_NE(stopped.status, 0) << describe(stopped);
  EXPECT_NE(show("nginx.service", "ActiveState"), "active");
  ::unlink("/var/zembra/roles/disabled/WebServer");
}

// A service with a class of its own (generic objects always count as enabled).
TEST_F(SystemdActions, ADisabledServiceIsRefused) {
  ASSERT_EQ(systemctl({"restart", "memcached"}).status, 0);
  ASSERT_EQ(Zembra::Services::Enabled::touch_disable_file("memcached"), 1);
  ASSERT_EQ(Zembra::Services::Enabled::is_enabled("memcached"), 0);
  Ran running = bounce("memcached", {"restart"});
  EXPECT_NE(running.status, 0) << describe(running);
  EXPECT_NE((running.out + running.err).find("disabled"), std::string::npos) << describe(running);
  EXPECT_NE(show("memcached.service", "ActiveState"), "active") << "a disabled service is stopped";
  Ran stopped = bounce("memcached", {"start"});
  EXPECT_NE(stopped.status, 0) << describe(stopped);
  EXPECT_NE(show("memcached.service", "ActiveState"), "active");
  Zembra::Services::Enabled::remove_disable_files("memcached");
  Ran again = bounce("memcached", {"start"});
  EXPECT_EQ(again.status, 0) << describe(again);
}

TEST_F(SystemdActions, TwentyConcurrentRestarts) {
  ASSERT_EQ(systemctl({"start", "memcached"}).status, 0);
  const std::string prog = kSbin + "/svcbounce_memcached";
  std::vector<Started> kids;
  for (int i = 0; i < 20; ++i) {
    kids.push_back(start_child([&] { ::execl(prog.c_str(), prog.c_str(), "restart", nullptr); }));
  }
  // They wait for each other's lock: all of them share one bound.
  const double deadline = now() + 2 * kWaitLimit;
  for (const Started& c : kids) {
    Ran r = finish_child(c, std::max(1.0, deadline - now()));
    EXPECT_TRUE(WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 0)
        << "wait status " << r.wait_status << "\n" << describe(r);
  }
  EXPECT_EQ(show("memcached.service", "ActiveState"), "active");
  Ran pids = run("/usr/bin/pgrep", {"-x", "memcached"});
  std::istringstream in(pids.out);
  int count = 0;
  for (std::string line; std::getline(in, line);) ++count;
  EXPECT_EQ(count, 1) << pids.out;
  EXPECT_TRUE(lock_is_free("memcached"));
}

// No action ends with exit 0 and a success line while the unit is not in
// the state that the action asked for.
TEST_F(SystemdActions, ActionsThatDidNotHappenAreNoSuccess) {
  struct Case {
    std::string what, unit;
    std::vector<std::string> args;
    std::function<void()> prepare;
    int status;
    std::string error_class;   // shown when the status is 255
    std::string shown;         // a line the run must print
    std::string not_shown;     // a line it must not print
    std::function<void(const Ran&)> after;
  };
  const std::string kStopError = "Zembra::Exception::Services::StopError";
  const std::string kStartError = "Zembra::Exception::Services::StartError";
  std::string kept_pid, kept_again_pid, masked_pid, moved_pid, kept_procs;
  const std::vector<Case> cases = {
      {"a refused stop", "zrefuse", {"stop"}, [] { ASSERT_EQ(systemctl({"start", "zrefuse"}).status, 0); }, 255,
       kStopError, "", "stopped successfully",
       [](const Ran&) { EXPECT_EQ(show("zrefuse.service", "ActiveState"), "active"); }},
      {"processes that survive the stop", "zsurvive", {"stop"},
       [] { ASSERT_EQ(systemctl({"start", "zsurvive"}).status, 0); }, 255, kStopError, "", "stopped successfully",
       [](const Ran&) { EXPECT_NE(cgroup_procs("zsurvive"), "") << "its processes survived"; }},
      {"a second stop of processes that survived the first", "zsurvive", {"stop"},
       [] {
         systemctl({"kill", "--signal=KILL", "zsurvive.service"});
         systemctl({"reset-failed", "zsurvive.service"});
         ASSERT_EQ(systemctl({"start", "zsurvive"}).status, 0);
         ASSERT_EQ(bounce("zsurvive", {"stop"}).status, 255);
       },
       255, kStopError, "", "not running",
       [](const Ran& r) {
         EXPECT_EQ(r.out.find("stopped successfully"), std::string::npos) << describe(r);
         EXPECT_NE(cgroup_procs("zsurvive"), "") << "its processes survived";
       }},
      {"a main process kept by KillMode=none", "zkeep", {"stop"},
       [&] {
         ASSERT_EQ(systemctl({"start", "zkeep"}).status, 0);
         kept_pid = show("zkeep.service", "MainPID");
       },
       255, kStopError, "", "stopped successfully",
       [&](const Ran&) { EXPECT_EQ(::kill(std::stoi(kept_pid), 0), 0) << "its main process survived"; }},
      {"a second stop of a main process kept by KillMode=none", "zkeep", {"stop"},
       [&] {
         ASSERT_EQ(systemctl({"start", "zkeep"}).status, 0);
         kept_again_pid = show("zkeep.service", "MainPID");
         ASSERT_EQ(bounce("zkeep", {"stop"}).status, 255);
       },
       255, kStopError, "", "not running",
       [&](const Ran& r) {
         EXPECT_EQ(r.out.find("stopped successfully"), std::string::npos) << describe(r);
         EXPECT_EQ(::kill(std::stoi(kept_again_pid), 0), 0) << "its main process survived";
       }},
      {"a stop whose ExecStop ends the daemon a second later (KillMode=none)", "zstopper", {"stop"},
       [&] {
         ASSERT_EQ(systemctl({"start", "zstopper"}).status, 0);
         ASSERT_TRUE(wait_for("zstopper.service", "ActiveState", "active"));
       },
       0, "", "stopped successfully", "not down",
       [](const Ran&) {
         EXPECT_EQ(show("zstopper.service", "ActiveState"), "inactive");
         EXPECT_EQ(cgroup_procs("zstopper"), "") << "nothing of it is left";
       }},
      {"a stop while the unit is starting", "zslow", {"stop"},
       [] {
         ASSERT_EQ(systemctl({"start", "--no-block", "zslow"}).status, 0);
         ASSERT_TRUE(wait_for("zslow.service", "ActiveState", "activating"));
       },
       0, "", "stopped successfully", "not running",
       [](const Ran&) {
         // Its start cancelled: the unit is down, not on its way up.
         std::string state = show("zslow.service", "ActiveState");
         EXPECT_TRUE(state == "inactive" || state == "failed") << state;
         EXPECT_EQ(show("zslow.service", "Job"), "");
       }},
      {"a stop while the unit waits for its automatic restart", "zauto", {"stop"},
       [] {
         ASSERT_EQ(systemctl({"start", "zauto"}).status, 0);
         ASSERT_TRUE(wait_for("zauto.service", "SubState", "auto-restart"));
       },
       0, "", "stopped successfully", "not running",
       [](const Ran&) { EXPECT_EQ(show("zauto.service", "ActiveState"), "inactive") << "no restart pending"; }},
      {"a restart whose new process dies at once", "zdies", {"restart"},
       [] {
         ::unlink("/run/zdies.once");
         ASSERT_EQ(systemctl({"restart", "zdies"}).status, 0);
         ASSERT_TRUE(wait_for("zdies.service", "ActiveState", "active"));
       },
       255, kStartError, "", "restarted successfully",
       [](const Ran&) { EXPECT_NE(show("zdies.service", "ActiveState"), "active"); }},
      {"a restart of a unit in a crash loop", "zloop", {"restart"},
       [] { ASSERT_EQ(systemctl({"start", "zloop"}).status, 0); }, 255, kStartError, "", "successfully",
       [](const Ran&) {}},
      {"a start of a unit in a crash loop", "zloop", {"start"},
       [] { ASSERT_EQ(systemctl({"stop", "zloop"}).status, 0); }, 255, kStartError, "", "successfully",
       [](const Ran&) { systemctl({"stop", "zloop"}); }},
      {"a reload whose signal ends the daemon", "zreloadend", {"--reload"},
       [] { ASSERT_EQ(systemctl({"restart", "zreloadend"}).status, 0); }, 255,
       "Zembra::Exception::Services::ReloadError", "", "reloaded successfully",
       [](const Ran&) { EXPECT_NE(show("zreloadend.service", "ActiveState"), "active"); }},
      {"a reload whose daemon hands over to a fresh copy (the pid file moves)", "zmove", {"--reload"},
       [&] {
         ::unlink("/run/zmove.pid.dies");
         ASSERT_EQ(systemctl({"restart", "zmove"}).status, 0);
         moved_pid = show("zmove.service", "MainPID");
       },
       0, "", "reloaded successfully", "did not live through",
       [&](const Ran&) {
         EXPECT_EQ(show("zmove.service", "ActiveState"), "active");
         std::string now = show("zmove.service", "MainPID");
         EXPECT_NE(now, moved_pid) << "a fresh copy runs";
         EXPECT_EQ(::kill(std::stoi(now), 0), 0);
         systemctl({"stop", "zmove"});
       }},
      {"a reload whose fresh copy dies a moment later", "zmove", {"--reload"},
       [] {
         ASSERT_EQ(systemctl({"restart", "zmove"}).status, 0);
         std::ofstream("/run/zmove.pid.dies") << "";
       },
       255, "Zembra::Exception::Services::ReloadError", "", "reloaded successfully",
       [](const Ran&) {
         ::unlink("/run/zmove.pid.dies");
         EXPECT_NE(show("zmove.service", "ActiveState"), "active");
         systemctl({"stop", "zmove"});
         systemctl({"reset-failed", "zmove.service"});
       }},
      {"a restart after failed stops of a main process kept by KillMode=none", "zkeep", {"restart"},
       [&] {
         ASSERT_EQ(systemctl({"start", "zkeep"}).status, 0);
         ASSERT_EQ(bounce("zkeep", {"stop"}).status, 255);
         ASSERT_EQ(bounce("zkeep", {"stop"}).status, 255);
         kept_procs = cgroup_procs("zkeep");
         ASSERT_NE(kept_procs, "");
       },
       255, "Zembra::Exception::Services::RestartError", "", "restarted successfully",
       [&](const Ran&) {
         EXPECT_EQ(cgroup_procs("zkeep"), kept_procs) << "no second daemon";
         EXPECT_NE(show("zkeep.service", "ActiveState"), "active");
       }},
      {"a reload of a stopped service", "zreload", {"--reload"},
       [] { ASSERT_EQ(systemctl({"stop", "zreload"}).status, 0); }, 0, "", "zreload is not running: nothing was reloaded",
       "reloaded successfully", [](const Ran&) { EXPECT_EQ(show("zreload.service", "ActiveState"), "inactive"); }},
      {"a restart of a running unit that has been masked", "zmask", {"restart"},
       [&] {
         ASSERT_EQ(systemctl({"restart", "zmask"}).status, 0);
         masked_pid = show("zmask.service", "MainPID");
         ASSERT_EQ(systemctl({"mask", "zmask"}).status, 0);
       },
       255, "Zembra::Exception::Services::RestartError", "cannot be started again", "restarted successfully",
       [&](const Ran&) {
         EXPECT_EQ(show("zmask.service", "ActiveState"), "active") << "it is left running";
         EXPECT_EQ(show("zmask.service", "MainPID"), masked_pid);
         systemctl({"unmask", "zmask"});
         systemctl({"stop", "zmask"});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    Ran r = bounce(c.unit, c.args);
    EXPECT_EQ(r.status, c.status) << describe(r);
    if (!c.error_class.empty()) {
      EXPECT_NE(r.all().find(c.error_class), std::string::npos) << describe(r);
    }
    if (!c.shown.empty()) {
      EXPECT_NE(r.all().find(c.shown), std::string::npos) << describe(r);
    }
    EXPECT_EQ(r.all().find(c.not_shown), std::string::npos) << describe(r);
    c.after(r);
    EXPECT_TRUE(lock_is_free(c.unit));
  }
  // What the refused and surviving stops left behind.
  for (const char* u : {"zrefuse", "zsurvive", "zkeep"}) {
    systemctl({"kill", "--signal=KILL", std::string(u) + ".service"});
  }
  for (const std::string& pid : {kept_pid, kept_again_pid}) {
    if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  }
  systemctl({"reset-failed"});
}

// The status wait after a start waits its full time (120 s) for a service
// that never shows up, when the service sets no time of its own.
TEST_F(SystemdActions, TheStatusWaitLastsItsFullTime) {
  systemctl({"stop", "zgone"});
  const double begun = now_seconds();
  Ran r = bounce("zgone", {"start"});
  const double took = now_seconds() - begun;
  EXPECT_EQ(r.status, 255) << describe(r);
  EXPECT_NE(r.all().find("Zembra::Exception::Services::StartError"), std::string::npos) << describe(r);
  EXPECT_EQ(r.out.find("started successfully"), std::string::npos) << describe(r);
  EXPECT_GE(took, 119) << describe(r);
  EXPECT_LT(took, 180) << describe(r);
  EXPECT_TRUE(lock_is_free("zgone"));
}

// SIGTERM at random moments of a restart: every run ends with 143 and
// leaves the lock free at once, and the next run leaves the unit running.
TEST_F(SystemdActions, SigtermAtRandomMomentsOfARestart) {
  ASSERT_EQ(systemctl({"restart", "zterm"}).status, 0);
  // The moments are drawn across the whole of a restart, as long as one
  // takes here (about 2.3 s: the stop, the start and its settle).
  const double begun = now_seconds();
  Ran timed = bounce("zterm", {"restart"});
  const int whole_ms = static_cast<int>((now_seconds() - begun) * 1000);
  ASSERT_EQ(timed.status, 0) << describe(timed);
  std::random_device seed_source;
  const unsigned seed = seed_source();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> moment_ms(0, whole_ms);
  SCOPED_TRACE("seed " + std::to_string(seed) + ", a restart takes " + std::to_string(whole_ms) + " ms");
  const std::string prog = kSbin + "/svcbounce_zterm";
  int signalled = 0;
  for (int i = 0; i < 30; ++i) {
    const int ms = moment_ms(rng);
    SCOPED_TRACE("run " + std::to_string(i) + ", SIGTERM after " + std::to_string(ms) + " ms");
    const pid_t child = start_child(
        [&] {
          int null = ::open("/dev/null", O_WRONLY);
          ::dup2(null, 1);
          ::dup2(null, 2);
          ::execl(prog.c_str(), prog.c_str(), "restart", nullptr);
        },
        false).pid;
    // The moment counts from when the run has its SIGTERM handler.
    const std::string status_file = "/proc/" + std::to_string(child) + "/status";
    for (int n = 0; n < 2000; ++n) {
      std::istringstream in(slurp(status_file));
      bool caught = false;
      for (std::string line; std::getline(in, line);) {
        if (line.rfind("SigCgt:", 0) == 0) {
          caught = (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
        }
      }
      if (caught) break;
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    // Held still, the run either is in the middle of its restart or has
    // ended already; only the first gets the signal.
    ::kill(child, SIGSTOP);
    std::optional<int> held = wait_child(child, "the run held still", kWaitLimit, WUNTRACED);
    ASSERT_TRUE(held);
    int st = *held;
    if (WIFSTOPPED(st)) {
      ++signalled;
      ::kill(child, SIGTERM);
      ::kill(child, SIGCONT);
      std::optional<int> ended = wait_child(child, "the run after its SIGTERM");
      ASSERT_TRUE(ended);
      st = *ended;
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 143) << "wait status " << st;
    } else {
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the run ended before the signal, wait status " << st;
    }
    EXPECT_TRUE(lock_is_free("zterm"));
    Ran next = bounce("zterm", {"restart"});
    EXPECT_EQ(next.status, 0) << describe(next);
    EXPECT_EQ(show("zterm.service", "ActiveState"), "active");
  }
  EXPECT_GT(signalled, 0);
  systemctl({"stop", "zterm"});
}

}  // namespace
