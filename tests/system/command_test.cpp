// The restart command as a user runs it: installed with cmake --install in
// the throwaway root, started under its per-service names, with the fixture
// class Sbfixture (its actions follow /run/sbfixture.mode) and memcached.
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>

#include "svcbounce/command.h"
#include "data/load_module_custom.h"
#include "svcbounce/factory.h"
#include "svcbounce/lock.h"
#include "data/panel_paths.h"
#include "services/log.h"
#include "services/monvexd_tiny.h"
#include "logging/logger.h"
#include "system/system_support.h"

namespace fs = std::filesystem;
namespace SB = Zembra::SvcBounce;

namespace {

using SystemSupport::slurp;

const std::string kSbin(Zembra::PanelPaths::BIN_DIR);
const std::string kBase = kSbin + "/svcbounce_base";
const char* kModeFile = "/run/sbfixture.mode";
const char* kTraceFile = "/run/sbfixture.trace";

using Result = SystemSupport::Ran;
using SystemSupport::now;
using SystemSupport::Started;

void set_mode(const std::string& m) { std::ofstream(kModeFile) << m << "\n"; }

// How long a started command may take before finish() ends it: no run of
// these tests needs more, and a run that hangs fails the test instead of
// holding it.
constexpr double kRunLimit = SystemSupport::kWaitLimit;

// Starts the installed command with argv[0] = `name` (the program name the
// command sees), in a process group of its own.  With `under_init` the
// command becomes an orphan first, so that its parent is the root's init.
// With `stdout_path` standard output is that file (opened for writing, or
// read-only for a directory) instead of a pipe.
// With `address_space` (bytes) the command runs under that RLIMIT_AS.
Started start(const std::string& name, const std::vector<std::string>& args, bool under_init = false,
              int closed_fd = -1, const std::vector<std::pair<std::string, std::string>>& env = {},
              const std::string& stdout_path = "", rlim_t address_space = 0) {
  return SystemSupport::start_child([&] {
    if (!stdout_path.empty()) {
      int fd = ::open(stdout_path.c_str(), O_WRONLY);
      if (fd < 0) fd = ::open(stdout_path.c_str(), O_RDONLY | O_DIRECTORY);
      if (fd < 0) ::_exit(126);
      ::dup2(fd, 1);
      ::close(fd);
    }
    if (under_init) {
      if (::fork() != 0) ::_exit(0);
      for (int i = 0; i < 10000 && ::getppid() != 1; ++i) ::usleep(1000);
      if (::getppid() != 1) ::_exit(126);
    }
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    if (closed_fd >= 0) {
      // Nothing else of ours may sit on the closed descriptor's number.
      for (int fd = 3; fd < 64; ++fd) ::close(fd);
      ::close(closed_fd);
    }
    if (address_space) {
      rlimit lim{address_space, address_space};
      if (::setrlimit(RLIMIT_AS, &lim) != 0) ::_exit(126);
    }
    std::vector<char*> av;
    av.push_back(const_cast<char*>(name.c_str()));
    for (const auto& a : args) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    ::execv(kBase.c_str(), av.data());
  });
}

// Reads both outputs until they close and reaps the command, for at most
// `limit` seconds (SystemSupport::finish_child).  Under init the command is
// not our child: its status is then unknown (-1), unless it was killed at
// the bound.
Result finish(Started s, bool under_init = false, double limit = kRunLimit) {
  Result r = SystemSupport::finish_child(s, limit);
  if (under_init && !r.killed_at_bound) r.status = -1;
  return r;
}

Result run(const std::string& name, const std::vector<std::string>& args = {}) {
  return finish(start(name, args));
}

// Waits at most `limit` seconds for `ready`; false (and a failure naming
// `what`) when it did not come.
bool wait_for(const std::function<bool()>& ready, const char* what, double limit = 30) {
  const double deadline = now() + limit;
  while (!ready()) {
    if (now() > deadline) {
      ADD_FAILURE() << "waited " << limit << " s in vain for " << what;
      return false;
    }
    ::usleep(10000);
  }
  return true;
}

// Runs `undo` when it goes, whatever way the scope is left (a failed
// ASSERT returns early): what a case planted never outlives the case.
class Undo {
 public:
  explicit Undo(std::function<void()> undo) : undo_(std::move(undo)) {}
  ~Undo() {
    if (undo_) undo_();
  }
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;

 private:
  std::function<void()> undo_;
};

std::string sbin(const std::string& name) { return kSbin + "/" + name; }

int count_lines(const std::string& s) {
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

class SystemEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    const char* build = std::getenv("ZEMBRA_BUILD_DIR");
    ASSERT_NE(build, nullptr);
    SystemSupport::Ran inst = SystemSupport::run("/usr/bin/cmake", {"--install", build});
    ASSERT_EQ(inst.status, 0) << SystemSupport::describe(inst);
    std::string dest = Zembra::LoadModule::Custom::_CUSTOM_MODULES_DIR + "/Zembra/ServiceManager/Services";
    fs::create_directories(dest);
    for (const char* m : {"Sbfixture.so", "Brokenmod.so", "Sb_alias.so", "Zcase.so"})
      fs::copy_file(std::string(build) + "/fixture-modules/Zembra/ServiceManager/Services/" + m,
                    dest + "/" + m, fs::copy_options::overwrite_existing);
    fs::create_symlink("svcbounce_base", sbin("svcbounce_sbfixture"));
    fs::create_symlink("svcbounce_base", sbin("startsbfixture"));
    fs::create_symlink("svcbounce_base", sbin("stopsbfixture"));
  }
};
const auto* kEnv = testing::AddGlobalTestEnvironment(new SystemEnvironment);

class Command : public testing::Test {
 protected:
  void SetUp() override {
    set_mode("ok");
    fs::remove(kTraceFile);
    fs::remove(SB::Command::INVOCATION_LOG);
  }
};

bool has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

}  // namespace

// Every way a run ends: what it writes where, and its exit status.
TEST_F(Command, RunEndings) {
  struct Case {
    const char* label;
    std::string mode;
    std::string name;
    std::vector<std::string> args;
    int status;            // -1: any non-zero
    std::string out_has;   // "" : not checked
    std::string err_has;
    bool out_empty = false;
    bool err_empty = false;
  };
  const std::string fx = sbin("svcbounce_sbfixture");
  const std::vector<Case> cases = {
      {"version check", "ok", fx, {"--bincheck"}, 0, "BinCheck ok\n", "", false, true},
      {"memory figure", "ok", fx, {"--basemem"}, 0, "BaseMem RSS in kB: ", "", false, true},
      {"help", "ok", fx, {"--help"}, 0, "Usage: svcbounce_sbfixture", "", false, true},
      {"generic name", "ok", kBase, {"exim"}, -1, "", "under the name of a service", true},
      {"generic service word", "ok", sbin("svcbounce_base"), {}, -1, "", "under the name of a service", true},
      {"name that does not match", "ok", "/x/svcbounce_sbfixture.old", {}, -1, "",
       "/x/svcbounce_sbfixture.old\nThe program name must be", true},
      {"no service", "ok", sbin("svcbounce_service"), {"--verbose"}, -1, "", "No service was given.", true},
      {"action as service", "ok", sbin("svcbounce_service"), {"restart"}, -1, "", "“restart” is an action", true},
      {"unknown service", "ok", sbin("svcbounce_service"), {"nosuchsvc"}, -1, "",
       "The service “nosuchsvc” is not known", true},
      {"internal error", "plain", fx, {}, -1, "", "The fixture failed internally.", false},
      {"plain-text outcome", "fail:Services::Message", fx, {}, -1, "", "The fixture's plain message.\n", true},
      {"not configured, tolerated", "fail:Services::NotConfigured", fx, {"--tolerant"}, 0, "",
       "is not configured: the fixture says so", true},
      {"not installed, tolerated", "fail:Services::NotInstalled", fx, {"--tolerant"}, 0, "", "is not installed",
       true},
      {"not installed, not tolerated", "fail:Services::NotInstalled", fx, {}, -1, "", "is not installed", false},
      {"reported failure", "fail:Services::StartError", fx, {}, 255,
       "Zembra::Exception::Services::StartError\n", "", false, true},
      {"restart answering false", "false", fx, {}, 255, "Zembra::Exception::Services::RestartError", "", false,
       true},
      {"failure at debug verbosity", "fail:Services::StartError", fx, {"--debug"}, -1, "", "failed to start",
       true},
      {"failed check", "down", fx, {"--check"}, -1, "", "is down", true},
      {"disabled at verbosity 1", "fail:Services::Disabled", fx, {}, -1, "", "is disabled", true},
      {"restart", "ok", fx, {}, 0, "sbfixture restarted successfully.", "", false, true},
      {"stop", "ok", sbin("stopsbfixture"), {}, 0, "sbfixture stopped successfully.", "", false, true},
      {"reload", "ok", fx, {"--reload"}, 0, "sbfixture reloaded successfully.", "", false, true},
      {"status", "ok", fx, {"--status"}, 0, "sbfixture is running (fixture)\n", "", false, true},
      {"check", "ok", fx, {"--check"}, 0, "Service check: sbfixture is up: sbfixture is running (fixture).\n", "",
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    set_mode(c.mode);
    Result r = run(c.name, c.args);
    if (c.status == -1) {
      EXPECT_NE(r.status, 0);
      EXPECT_NE(r.status, 255);
    } else {
      EXPECT_EQ(r.status, c.status);
    }
    if (!c.out_has.empty()) { EXPECT_TRUE(has(r.out, c.out_has)) << r.out; }
    if (!c.err_has.empty()) { EXPECT_TRUE(has(r.err, c.err_has)) << r.err; }
    if (c.out_empty) { EXPECT_EQ(r.out, ""); }
    if (c.err_empty) { EXPECT_EQ(r.err, ""); }
  }
}

TEST_F(Command, ReportedFailureShowsStatusErrorAndClosingLine) {
  set_mode("fail:Services::StartError");
  Result r = run(sbin("svcbounce_sbfixture"));
  EXPECT_EQ(r.status, 255);
  size_t cls = r.out.find("Zembra::Exception::Services::StartError");
  size_t st = r.out.find("Service Status");
  size_t er = r.out.find("Service Error");
  size_t end = r.out.find("sbfixture has failed. Contact your system administrator");
  ASSERT_NE(cls, std::string::npos) << r.out;
  ASSERT_NE(st, std::string::npos) << r.out;
  ASSERT_NE(er, std::string::npos) << r.out;
  ASSERT_NE(end, std::string::npos) << r.out;
  EXPECT_LT(cls, st);
  EXPECT_LT(st, er);
  EXPECT_LT(er, end);
  EXPECT_TRUE(has(r.out, "failed to start")) << r.out;
}

TEST_F(Command, HtmlOutputWhenAnArgumentAsksForIt) {
  Result html = run(sbin("svcbounce_sbfixture"), {"--output=html"});
  EXPECT_EQ(html.status, 0) << html.err;
  EXPECT_TRUE(has(html.out, "restarted successfully")) << html.out;
  EXPECT_TRUE(has(html.out, "<")) << html.out;
  Result plain = run(sbin("svcbounce_sbfixture"), {"--output=HTML"});
  EXPECT_FALSE(has(plain.out, "<")) << plain.out;
}

TEST_F(Command, NamesUnderADirectoryAndAppendedActionWords) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> argv_seen;
  };
  const std::vector<Case> cases = {
      {"/opt/elsewhere/svcbounce_sbfixture", {"args"}, {"args"}},
      {"stopsbfixture", {"args"}, {"args", "--stop"}},
      {"startsbfixture", {"args"}, {"args"}},
      {"svcbounce_sbfixture", {"restart", "args"}, {"restart", "args", "--restart"}},
      {"svcbounce_service", {"-x", "sbfixture", "args", "stop"}, {"-x", "sbfixture", "args", "stop", "--stop"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = run(c.name, c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string want;
    for (const auto& a : c.argv_seen) want += a + "\n";
    EXPECT_EQ(r.out, want);
  }
  // The action that the name carries.
  EXPECT_TRUE(has(run("stopsbfixture").out, "stopped successfully"));
  EXPECT_TRUE(has(run("startsbfixture").out, "restarted successfully"));
  EXPECT_TRUE(has(run("svcbounce_sbfixture", {"stop"}).out, "stopped successfully"));
}

TEST_F(Command, HostileNamesAndArgumentsAreRefused) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"svcbounce_", {}},
      {"svcbounce_a;reboot", {}},
      {"svcbounce_a b", {}},
      {"svcbounce_$(id)", {}},
      {"svcbounce_sbfixture\xff", {}},
      {"", {}},
      {"svcbounce_" + std::string(300, 'a'), {}},
      {"svcbounce_service", {"../../etc/passwd"}},
      {"svcbounce_service", {".."}},
      {"svcbounce_service", {"a/b"}},
      {"svcbounce_service", {"$(touch /tmp/pwned)"}},
      {"svcbounce_service", {"`touch /tmp/pwned`;"}},
      {"svcbounce_service", {"na\xc3\x28me"}},
      {"svcbounce_service", {std::string(300, 'b')}},
      {"svcbounce_service", {""}},
      {"svcbounce_-rf", {}},
  };
  fs::remove_all(SB::LOCK_BASE);
  for (const auto& [name, args] : cases) {
    SCOPED_TRACE(name + (args.empty() ? "" : " " + args[0]));
    Result r = run(name, args);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.status, 255);
    EXPECT_FALSE(r.err.empty());
    EXPECT_EQ(r.status < 128, true) << "killed by a signal";
  }
  EXPECT_FALSE(fs::exists("/tmp/pwned"));
  // No service object was built, so no lock file was made.
  EXPECT_TRUE(!fs::exists(SB::LOCK_BASE) || fs::is_empty(SB::LOCK_BASE));
}

TEST_F(Command, InvocationLogLine) {
  Result r = run(sbin("svcbounce_sbfixture"), {"--status", "x[y]"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string log = slurp(SB::Command::INVOCATION_LOG);
  EXPECT_EQ(count_lines(log), 1);
  // "[stamp] cmd PROGRAM ARGS called by pid PPID - PARENT-CMDLINE;"
  EXPECT_EQ(log.front(), '[');
  EXPECT_TRUE(has(log, "] cmd " + sbin("svcbounce_sbfixture") + " --status x[y] called by pid " +
                           std::to_string(::getpid()) + " - "))
      << log;
  EXPECT_TRUE(has(log, "test_system_command")) << log;
  EXPECT_EQ(log.substr(log.size() - 2), ";\n");
  struct stat st{};
  ASSERT_EQ(::stat(SB::Command::INVOCATION_LOG.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  run(sbin("svcbounce_sbfixture"), {"--status"});
  EXPECT_EQ(count_lines(slurp(SB::Command::INVOCATION_LOG)), 2);
  // The no-log word anywhere in an argument: no line.
  run(sbin("svcbounce_sbfixture"), {"--status", "x-nologx"});
  EXPECT_EQ(count_lines(slurp(SB::Command::INVOCATION_LOG)), 2);
  // A run whose parent is init: no line, no entry option (so quiet).
  Result init = finish(start(sbin("svcbounce_sbfixture"), {}, true), true);
  EXPECT_EQ(init.out, "");
  EXPECT_EQ(count_lines(slurp(SB::Command::INVOCATION_LOG)), 2);
  // A link in place of the log is never followed; the run says once that
  // it is not recorded.
  fs::remove(SB::Command::INVOCATION_LOG);
  fs::create_symlink("/tmp/victim", SB::Command::INVOCATION_LOG);
  Result linked = run(sbin("svcbounce_sbfixture"), {"--status"});
  EXPECT_FALSE(fs::exists("/tmp/victim"));
  const std::string not_regular = "is not a regular file; this run is not recorded in it.";
  const size_t warned = linked.err.find(not_regular);
  EXPECT_NE(warned, std::string::npos) << linked.err;
  EXPECT_EQ(linked.err.find(not_regular, warned + 1), std::string::npos) << linked.err;
  fs::remove(SB::Command::INVOCATION_LOG);
}

TEST_F(Command, CustomActions) {
  Result r = run(sbin("svcbounce_sbfixture"), {"--verbose", "--rebuild", "reindex"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "rebuilt\n");  // verbosity 0: no status, log or success line
  EXPECT_FALSE(fs::exists(kTraceFile));  // no action ran
  // An argument that is not letters only is no custom action.
  r = run(sbin("svcbounce_sbfixture"), {"--rebuild2"});
  EXPECT_TRUE(has(r.out, "restarted successfully")) << r.out;
}

TEST_F(Command, FailingModuleIsWarnedAboutThenTheGenericObject) {
  fs::create_directories("/etc/init.d");
  // A script whose status action says it is stopped, so that the generic
  // object can answer.
  std::ofstream("/etc/init.d/brokenmod") << "#!/bin/sh\ncase \"$1\" in status) exit 3;; esac\nexit 0\n";
  fs::permissions("/etc/init.d/brokenmod", fs::perms(0755));
  Result r = run(sbin("svcbounce_service"), {"brokenmod", "--status"});
  EXPECT_TRUE(has(r.err, "Brokenmod")) << r.err;
  EXPECT_TRUE(has(r.err, "undefined symbol")) << r.err;
  EXPECT_TRUE(has(r.err, "is down")) << r.err;  // the generic object answered
  EXPECT_NE(r.status, 0);
  fs::remove("/etc/init.d/brokenmod");
  // Without init script, in a development sandbox: the load failure itself.
  fs::create_directories(fs::path(SB::Factory::SANDBOX_MARKER).parent_path());
  std::ofstream(SB::Factory::SANDBOX_MARKER) << "";
  r = run(sbin("svcbounce_service"), {"brokenmod", "--status"});
  EXPECT_TRUE(has(r.err, "failed to load")) << r.err;
  EXPECT_FALSE(has(r.err, "not known")) << r.err;
  fs::remove(SB::Factory::SANDBOX_MARKER);
  r = run(sbin("svcbounce_service"), {"brokenmod", "--status"});
  EXPECT_TRUE(has(r.err, "not known")) << r.err;
}

TEST_F(Command, TwoRunsForOneServiceAreSerialised) {
  set_mode("sleep:0.5");
  Started a = start(sbin("svcbounce_sbfixture"), {});
  Started b = start(sbin("svcbounce_sbfixture"), {});
  EXPECT_EQ(finish(a).status, 0);
  EXPECT_EQ(finish(b).status, 0);
  std::istringstream in(slurp(kTraceFile));
  std::vector<std::tuple<std::string, int, double>> ev;
  std::string what;
  int pid;
  double t;
  while (in >> what >> pid >> t) ev.emplace_back(what, pid, t);
  ASSERT_EQ(ev.size(), 4u);
  // begin X, end X, begin Y, end Y: never two actions at once.
  EXPECT_EQ(std::get<0>(ev[0]), "begin");
  EXPECT_EQ(std::get<0>(ev[1]), "end");
  EXPECT_EQ(std::get<1>(ev[0]), std::get<1>(ev[1]));
  EXPECT_EQ(std::get<0>(ev[2]), "begin");
  EXPECT_GE(std::get<2>(ev[2]), std::get<2>(ev[1]));
}

TEST_F(Command, KilledRunOrLingeringChildLeavesNoLock) {
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig);
    set_mode("sleep:5");
    Started a = start(sbin("svcbounce_sbfixture"), {});
    if (!wait_for([] { return fs::exists(kTraceFile); }, "the first run's action")) {  // a holds the lock
      finish(a, false, 0);
      return;
    }
    ::kill(a.pid, sig);
    Result ra = finish(a);
    EXPECT_EQ(ra.status, sig == SIGTERM ? 143 : 128 + SIGKILL);
    set_mode("ok");
    double t0 = now();
    EXPECT_EQ(run(sbin("svcbounce_sbfixture")).status, 0);
    EXPECT_LT(now() - t0, 2.0);
    fs::remove(kTraceFile);
  }
  // A child that the run leaves behind does not keep the lock.
  set_mode("forkchild");
  Result r = run(sbin("svcbounce_sbfixture"));
  EXPECT_EQ(r.status, 0) << r.err;
  set_mode("ok");
  double t0 = now();
  EXPECT_EQ(run(sbin("svcbounce_sbfixture")).status, 0);
  EXPECT_LT(now() - t0, 2.0);
}

TEST_F(Command, SigtermWhileWaitingForTheLock) {
  set_mode("sleep:3");
  Started a = start(sbin("svcbounce_sbfixture"), {});
  if (!wait_for([] { return fs::exists(kTraceFile); }, "the first run's action")) {
    finish(a, false, 0);
    return;
  }
  Started b = start(sbin("svcbounce_sbfixture"), {});
  ::usleep(500 * 1000);
  double t0 = now();
  ::kill(b.pid, SIGTERM);
  Result rb = finish(b);
  EXPECT_EQ(rb.status, 143);
  EXPECT_LT(now() - t0, 1.0);
  EXPECT_EQ(finish(a).status, 0);
  // Only a's action ran.
  EXPECT_EQ(count_lines(slurp(kTraceFile)), 2);
}

TEST_F(Command, MemcachedThroughItsClass) {
  fs::create_directories("/run/memcached");
  ASSERT_EQ(SystemSupport::shell("chown memcache /run/memcached && memcached -d -u memcache -l 127.0.0.1 -p 11211 "
                                  "-P /run/memcached/memcached.pid").status,
            0);
  for (int i = 0; i < 100 && !fs::exists("/run/memcached/memcached.pid"); ++i) ::usleep(20000);
  Result st = run(sbin("svcbounce_memcached"), {"--status"});
  EXPECT_EQ(st.status, 0) << st.err;
  EXPECT_TRUE(has(st.out, "user memcache")) << st.out;
  Result stats = run(sbin("svcbounce_memcached"), {"stats"});
  EXPECT_EQ(stats.status, 0) << stats.err;
  EXPECT_TRUE(has(stats.out, "curr_connections ")) << stats.out;
  std::string pid = slurp("/run/memcached/memcached.pid");
  ::kill(std::stoi(pid), SIGTERM);
}

namespace {

std::string lock_file() { return SB::LOCK_BASE + "/sbfixture"; }

// Takes /etc/localtime and the zone tool away, so that no zone can be
// worked out; puts them back when it goes.
struct NoZone {
  NoZone() {
    fs::rename("/etc/localtime", "/etc/localtime.away");
    fs::rename("/usr/bin/timedatectl", "/usr/bin/timedatectl.away");
    std::ofstream("/usr/bin/timedatectl") << "#!/bin/sh\nexit 1\n";
    fs::permissions("/usr/bin/timedatectl", fs::perms(0755));
  }
  ~NoZone() {
    fs::rename("/etc/localtime.away", "/etc/localtime");
    fs::rename("/usr/bin/timedatectl.away", "/usr/bin/timedatectl");
  }
};

bool is_fifo(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// The service of the class Zcase: an init script with capitals that starts
// a sleeper and writes its pid file; its startup log is "zcase".
const std::string kZcaseScript = "/etc/init.d/ZCase";
const std::string kZcasePidFile = "/run/ZCase.pid";
// The pid of a writer that a case's stop leaves on a FIFO at the pid file.
const std::string kZcaseWriter = "/run/zcase.writer";
std::string zcase_log() { return Zembra::Services::Log::STARTUP_LOG_DIR + "/zcase"; }

// STOP_TAIL runs after the script's stop has ended the sleeper; START_TAIL
// after the start has said so; STATUS, when given, is the script's status
// action.
void zcase_install(const std::string& stop_tail = "rm -f " + kZcasePidFile, const std::string& start_tail = "",
                   const std::string& status = "") {
  fs::create_directories("/etc/init.d");
  // A start requires the panel's log directory (the startup logs' parent).
  fs::create_directories(fs::path(Zembra::Services::Log::STARTUP_LOG_DIR).parent_path());
  std::ofstream(kZcaseScript) << "#!/bin/sh\n"
                                 "case \"$1\" in\n"
                                 "  start) sleep 300 </dev/null >/dev/null 2>&1 & echo $! >" + kZcasePidFile +
                                     "; echo ZCase started; " + start_tail + " ;;\n"
                                 "  stop) [ -f " + kZcasePidFile + " ] && kill \"$(cat " + kZcasePidFile +
                                     ")\" 2>/dev/null; " + stop_tail + " ;;\n" +
                                 (status.empty() ? "" : "  status) " + status + " ;;\n") +
                                 "esac\n"
                                 "exit 0\n";
  fs::permissions(kZcaseScript, fs::perms(0755));
}

void zcase_remove() {
  struct stat pid_st{};
  std::string pid = ::lstat(kZcasePidFile.c_str(), &pid_st) == 0 && S_ISREG(pid_st.st_mode) ? slurp(kZcasePidFile) : "";
  if (!pid.empty() && std::all_of(pid.begin(), pid.end(), [](char c) { return std::isdigit((unsigned char)c) || c == '\n'; }))
    ::kill(std::stoi(pid), SIGKILL);
  fs::remove_all(kZcasePidFile);
  fs::remove(kZcaseScript);
  struct stat st{};
  if (::lstat(zcase_log().c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) fs::remove(zcase_log());
}

// The monitor's suspension directory and its parent.
std::string suspend_dir() { return Zembra::Monvexd::Tiny::service_suspend_dir; }
std::string zcase_suspension() { return suspend_dir() + "/zcase"; }
void make_suspend_parent() { fs::create_directories(fs::path(suspend_dir()).parent_path()); }

// The panel's error log, where the run's warnings go.
std::string error_log() { return Zembra::Logger::STD_LOG_FILE; }

// A system log, kept aside while a case plants lines in it.
const std::string kSystemLog = Zembra::Services::Log::LOG_DIR + "/messages";
const std::string kSystemLogAway = kSystemLog + ".away";

// A status action that hangs writes its own pid and that of the sleeper it
// started here, one a line.
const std::string kZcaseRun = "/run/zcase.run";
const std::string kZcaseHangingStatus =
    "echo $$ >" + kZcaseRun + ".tmp; sleep 300 </dev/null >/dev/null 2>&1 & echo $! >>" + kZcaseRun +
    ".tmp; mv " + kZcaseRun + ".tmp " + kZcaseRun + "; wait";

std::vector<pid_t> pids_in(const std::string& path) {
  std::vector<pid_t> pids;
  std::istringstream in(slurp(path));
  for (long pid; in >> pid;)
    if (pid > 1) pids.push_back(pid_t(pid));
  return pids;
}

// Whether the process has ended (a zombie that nobody reaped yet counts).
bool ended(pid_t pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z';
}

// Whether the run lock of SERVICE can be taken now.
bool lock_is_free(const std::string& service) {
  int fd = ::open(SB::get_run_lock_file_for_service(service).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT;
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// The server's own environment file, kept aside while a case plants one.
const std::string kServerEnvironment = "/etc/environment";
const std::string kServerEnvironmentAway = "/etc/environment.away";

}  // namespace

// A run that hangs ends at the bound of finish(), with what it had started
// in its process group, and the test fails with what it saw: nothing of it
// is left to hold the run lock for the tests after it.
TEST_F(Command, AHangingRunIsEndedAtItsBound) {
  set_mode("sleep:30");
  Started s = start(sbin("svcbounce_sbfixture"), {});
  Result r;
  double t0 = now();
  EXPECT_NONFATAL_FAILURE(r = finish(s, false, 2), "did not end within 2 s and was killed");
  EXPECT_LT(now() - t0, 10.0);
  EXPECT_EQ(r.status, 128 + SIGKILL);
  EXPECT_EQ(::kill(s.pid, 0), -1);  // reaped
  set_mode("ok");
  t0 = now();
  EXPECT_EQ(run(sbin("svcbounce_sbfixture"), {"--status"}).status, 0);
  EXPECT_LT(now() - t0, 5.0) << "the lock was still held";
}

// The command started by a hostile or careless caller: closed standard
// descriptors, a poisoned TZ, FIFOs and links planted at the paths it
// opens, control characters and stray bytes in the name and the arguments,
// an unsafe lock directory, the caller's environment, numbers beyond the
// uid range, secrets in error messages, output that cannot be written.
// Each run ends with the sound outcome and never hangs; each case undoes
// what it planted whatever its outcome.
TEST_F(Command, HostileEntryCases) {
  const std::string fx = sbin("svcbounce_sbfixture");
  const std::string svc = sbin("svcbounce_service");
  const std::string victim_dir = "/run/sbvictim";
  const std::string victim_text = "#!/bin/sh\necho precious\n";
  struct Case {
    const char* label;
    std::string mode = "ok";
    std::string name;
    std::vector<std::string> args = {};
    int closed_fd = -1;
    std::vector<std::pair<std::string, std::string>> env = {};
    std::function<void()> prepare = {};
    std::function<void()> undo = {};
    int status = 0;           // -1: any failure but 255
    std::string out = "-";    // "-": not checked
    std::string out_has = "";
    std::string err_has = "";
    std::string first_frame_has = "";  // the first frame of the trace names this (a module or a function)
    std::vector<std::string> err_lacks = {};
    std::vector<std::string> out_lacks = {};
    std::string log_has = "";  // the invocation log is one line holding this
    bool log_planted = false;  // a node is planted at the log path: not read
    std::string stdout_path = "";
    bool stdout_reader_gone = false;
    std::function<void()> verify = {};
    int end_by = 0;             // sent to the command once the status run has written kZcaseRun
    rlim_t address_space = 0;   // the command's RLIMIT_AS
  };
  std::unique_ptr<NoZone> no_zone;
  std::vector<Case> cases = {
      {.label = "standard input closed", .name = fx, .args = {"stdin"}, .closed_fd = 0,
       .out = "stdin: /dev/null\n"},
      {.label = "standard output closed", .name = fx, .args = {"--status"}, .closed_fd = 1, .out = ""},
      {.label = "standard error closed", .mode = "down", .name = fx, .args = {"--check"}, .closed_fd = 2,
       .status = -1},
      {.label = "poisoned TZ, no zone known", .name = fx, .args = {"tz"}, .env = {{"TZ", ":/etc/shadow"}},
       .prepare = [&] { no_zone = std::make_unique<NoZone>(); }, .undo = [&] { no_zone.reset(); },
       .out = "no TZ\n"},
      {.label = "FIFO at the lock path", .name = fx, .args = {"--status"},
       .prepare =
           [] {
             fs::remove(lock_file());
             ASSERT_EQ(::mkfifo(lock_file().c_str(), 0600), 0);
           },
       .undo = [] { fs::remove(lock_file()); }, .status = -1, .out = "", .err_has = "is not a regular file"},
      {.label = "FIFO at the invocation-log path", .name = fx, .args = {"--status"},
       .prepare = [] { ASSERT_EQ(::mkfifo(SB::Command::INVOCATION_LOG.c_str(), 0600), 0); },
       .undo = [] { fs::remove(SB::Command::INVOCATION_LOG); }, .out_has = "is running", .log_planted = true,
       .verify = [] { EXPECT_TRUE(is_fifo(SB::Command::INVOCATION_LOG)); }},
      {.label = "directory at the invocation-log path", .name = fx, .args = {"--status"},
       .prepare = [] { ASSERT_TRUE(fs::create_directory(SB::Command::INVOCATION_LOG)); },
       .undo = [] { fs::remove(SB::Command::INVOCATION_LOG); }, .out_has = "is running",
       .err_has = "is not a regular file", .log_planted = true,
       .verify = [] { EXPECT_TRUE(fs::is_empty(SB::Command::INVOCATION_LOG)); }},
      {.label = "newline and escape in an argument", .name = fx, .args = {"--status", "x\ny\x1b[2Jz"},
       .log_has = " --status x\\ny\\x1b[2Jz called by pid "},
      {.label = "C1 control and stray bytes in an argument", .name = fx,
       .args = {"--status", "a\x9b" "2Jb\xc2\x9b" "c\xff"},
       .log_has = " --status a\\x9b2Jb\\xc2\\x9bc\\xff called by pid "},
      {.label = "newline in the program name", .name = "/x/svcbounce_a\n[forged] cmd", .status = -1, .out = "",
       .log_has = "/x/svcbounce_a\\n[forged] cmd  called by pid "},
      {.label = "8-bit CSI in a refused program name", .name = "/x/svcbounce_a\x9b" "2J.old", .status = -1,
       .out = "", .err_has = "/x/svcbounce_a\\x9b2J.old\nThe program name must be",
       .log_has = "/x/svcbounce_a\\x9b2J.old  called by pid "},
      {.label = "lock directory writable by its group", .name = fx, .args = {"--status"},
       .prepare = [] { ::chmod(SB::LOCK_BASE.c_str(), 0770); },
       .undo = [] { ::chmod(SB::LOCK_BASE.c_str(), 0700); }, .status = -1, .out = "",
       .err_has = "only it may write"},
      {.label = "lock directory not root's", .name = fx, .args = {"--status"},
       .prepare = [] { ASSERT_EQ(::chown(SB::LOCK_BASE.c_str(), 65534, 0), 0); },
       .undo = [] { (void)!::chown(SB::LOCK_BASE.c_str(), 0, 0); }, .status = -1, .out = "",
       .err_has = "only it may write"},
      {.label = "the caller's TMPDIR, SHELL and LOGNAME", .name = fx, .args = {"env"},
       .env = {{"TMPDIR", "/home/caller/tmp"}, {"SHELL", "/home/caller/bin/sh"}, {"LOGNAME", "caller"}},
       .out = "no TMPDIR\nno SHELL\nno LOGNAME\n"},
      {.label = "the server's own TMPDIR", .name = fx, .args = {"env"},
       .env = {{"TMPDIR", "/home/caller/tmp"}},
       .prepare =
           [&] {
             if (fs::exists(kServerEnvironment)) fs::rename(kServerEnvironment, kServerEnvironmentAway);
             std::ofstream(kServerEnvironment) << "LANG=C.UTF-8\nTMPDIR=/var/tmp/server\n";
           },
       .undo =
           [&] {
             fs::remove(kServerEnvironment);
             if (fs::exists(kServerEnvironmentAway)) fs::rename(kServerEnvironmentAway, kServerEnvironment);
           },
       .out = "TMPDIR=/var/tmp/server\nno SHELL\nno LOGNAME\n"},
      {.label = "an account number above the uid range", .mode = "runas:4294967296", .name = fx,
       .args = {"runas"}, .status = -1, .out = "", .err_has = "does not exist"},
      {.label = "an internal error that names a password", .mode = "secret", .name = fx, .status = -1,
       .out = "", .err_has = "db_password => **SECRET MASKED**", .err_lacks = {"hunter2"}},
      {.label = "an uncaught exception of no exception class", .name = fx, .args = {"uncaught"}, .status = 255,
       .out_has = "buffered before the end\n", .err_has = "Fatal: Unknown fatal error\n\tat ",
       .first_frame_has = "Sbfixture",
       .err_lacks = {"Zembra::Carp::", "libstdc++", "__cxa", "std::terminate", "__gxx"}},
      {.label = "standard output on a full device", .name = fx, .args = {"--status"}, .status = 1,
       .err_has = "The output of the run could not be written", .stdout_path = "/dev/full"},
      {.label = "standard output a directory", .name = fx, .args = {"--status"}, .status = 1,
       .err_has = "The output of the run could not be written", .stdout_path = "/"},
      {.label = "standard output a pipe whose reader has gone", .name = fx, .args = {"--status"}, .status = 1,
       .err_has = "The output of the run could not be written", .stdout_reader_gone = true},
      {.label = "a class for an init script with capitals", .name = svc, .args = {"ZCase"},
       .prepare = [] { zcase_install(); }, .undo = zcase_remove, .out_has = "ZCase started successfully.",
       .verify = [] { EXPECT_EQ(slurp(zcase_log()), "ZCase started\n"); }},
      {.label = "the status of a class for an init script with capitals", .name = svc,
       .args = {"ZCase", "--status"},
       .prepare =
           [] {
             zcase_install();
             ASSERT_EQ(SystemSupport::run(kZcaseScript, {"start"}).status, 0);
           },
       .undo = zcase_remove, .out_has = "ZCase"},
      {.label = "FIFO at the startup-log path", .name = svc, .args = {"ZCase"},
       .prepare =
           [] {
             zcase_install();
             fs::create_directories(Zembra::Services::Log::STARTUP_LOG_DIR);
             ::chmod(Zembra::Services::Log::STARTUP_LOG_DIR.c_str(), 0700);
             fs::remove(zcase_log());
             ASSERT_EQ(::mkfifo(zcase_log().c_str(), 0600), 0);
           },
       .undo = zcase_remove, .out_has = "ZCase started successfully.",
       .verify = [] { EXPECT_TRUE(is_fifo(zcase_log())); }},
      // The daemon's account may put anything at its pid file: the stop
      // reads it after the script's stop and never blocks on it.
      {.label = "FIFO at the pid file when the stop reads it", .name = svc, .args = {"ZCase", "--stop"},
       .prepare =
           [] {
             zcase_install("rm -f " + kZcasePidFile + "; mkfifo " + kZcasePidFile);
             ASSERT_EQ(SystemSupport::run(kZcaseScript, {"start"}).status, 0);
           },
       .undo = zcase_remove, .out_has = "ZCase stopped successfully.", .err_has = "is not a regular file",
       .verify = [] { EXPECT_TRUE(is_fifo(kZcasePidFile)); }},
      {.label = "FIFO with a writer at the pid file when the stop reads it", .name = svc,
       .args = {"ZCase", "--stop"},
       .prepare =
           [] {
             zcase_install("rm -f " + kZcasePidFile + "; mkfifo " + kZcasePidFile + "; (exec sleep 300 >" +
                           kZcasePidFile + ") </dev/null 2>/dev/null & echo $! >" + kZcaseWriter);
             ASSERT_EQ(SystemSupport::run(kZcaseScript, {"start"}).status, 0);
           },
       .undo =
           [] {
             std::string writer = slurp(kZcaseWriter);
             if (!writer.empty() && std::isdigit((unsigned char)writer[0])) ::kill(std::stoi(writer), SIGKILL);
             fs::remove(kZcaseWriter);
             zcase_remove();
           },
       .out_has = "ZCase stopped successfully.", .err_has = "is not a regular file"},
      {.label = "startup-log directory as a link", .name = svc, .args = {"ZCase"},
       .prepare =
           [&] {
             zcase_install();
             fs::remove_all(Zembra::Services::Log::STARTUP_LOG_DIR);
             fs::create_directories(victim_dir);
             std::ofstream(victim_dir + "/zcase") << victim_text;
             fs::create_directory_symlink(victim_dir, Zembra::Services::Log::STARTUP_LOG_DIR);
           },
       .undo =
           [&] {
             zcase_remove();
             fs::remove(Zembra::Services::Log::STARTUP_LOG_DIR);
             fs::remove_all(victim_dir);
           },
       .out_has = "ZCase started successfully.",
       .verify =
           [&] {
             EXPECT_EQ(slurp(victim_dir + "/zcase"), victim_text);
             EXPECT_TRUE(fs::is_symlink(Zembra::Services::Log::STARTUP_LOG_DIR));
           }},
      // What a daemon or its script writes is shown as text: its terminal
      // controls (a title, a clear, an 8-bit CSI) as escapes, its lines,
      // tabs and UTF-8 as they are; the startup log itself keeps them.
      {.label = "a daemon's control bytes in the startup log", .name = svc, .args = {"ZCase"},
       .prepare = [] { zcase_install("rm -f " + kZcasePidFile,
                                     "printf '\\033]0;owned\\007\\033[2J\\233[1mX\\n\\tt\\303\\251\\n'"); },
       .undo = zcase_remove, .out_has = "ZCase started successfully.",
       .out_lacks = {"\x1b", "\x9b", "\x07"},
       .verify = [] { EXPECT_NE(slurp(zcase_log()).find("\x1b]0;owned\x07"), std::string::npos); }},
      {.label = "the startup log's control bytes shown as escapes", .name = svc, .args = {"ZCase"},
       .prepare = [] { zcase_install("rm -f " + kZcasePidFile, "printf '\\033[2J\\233[1mX\\n\\tt\\303\\251\\n'"); },
       .undo = zcase_remove, .out_has = "\\x1b[2J\\x9b[1mX\n"},
      {.label = "the startup log's tabs and UTF-8 kept", .name = svc, .args = {"ZCase"},
       .prepare = [] { zcase_install("rm -f " + kZcasePidFile, "printf '\\tt\\303\\251\\n'"); },
       .undo = zcase_remove, .out_has = "\tt\xc3\xa9\n"},
      {.label = "control bytes in a system-log line about the service", .name = svc, .args = {"ZCase"},
       .prepare =
           [] {
             zcase_install();
             if (fs::exists(kSystemLog)) fs::rename(kSystemLog, kSystemLogAway);
             std::ofstream(kSystemLog) << "Dec 30 host ZCase[12]: \x1b]0;owned\x07 note\n";
           },
       .undo =
           [] {
             zcase_remove();
             fs::remove(kSystemLog);
             if (fs::exists(kSystemLogAway)) fs::rename(kSystemLogAway, kSystemLog);
           },
       .out_has = "ZCase[12]: \\x1b]0;owned\\x07 note", .out_lacks = {"\x1b", "\x07"}},
      {.label = "control bytes in a service name nobody knows", .name = svc, .args = {"nosuch\x1b]0;t\x07"},
       .status = -1, .out = "", .err_has = "nosuch\\x1b]0;t\\x07", .err_lacks = {"\x1b", "\x07"}},
      {.label = "control bytes in the service name of the help", .name = svc, .args = {"a\x1b[2Jb", "--help"},
       .out_has = "svcbounce_a\\x1b[2Jb", .out_lacks = {"\x1b"}},
      // A stop suspends the service in the monitor only through a directory
      // of root's; a link there never has the file it names written over.
      {.label = "a stop suspends the service in the monitor", .name = svc, .args = {"ZCase", "--stop"},
       .prepare =
           [] {
             zcase_install();
             make_suspend_parent();
             fs::remove_all(suspend_dir());
             ASSERT_EQ(SystemSupport::run(kZcaseScript, {"start"}).status, 0);
           },
       .undo =
           [] {
             zcase_remove();
             fs::remove_all(suspend_dir());
           },
       .out_has = "ZCase stopped successfully.",
       .verify =
           [] {
             std::string until = slurp(zcase_suspension());
             ASSERT_FALSE(until.empty());
             EXPECT_GT(std::stoll(until), static_cast<long long>(::time(nullptr)));
             struct stat st{};
             ASSERT_EQ(::lstat(suspend_dir().c_str(), &st), 0);
             EXPECT_TRUE(S_ISDIR(st.st_mode));
           }},
      {.label = "suspension directory as a link", .name = svc, .args = {"ZCase", "--stop"},
       .prepare =
           [&] {
             zcase_install();
             make_suspend_parent();
             fs::remove_all(suspend_dir());
             fs::create_directories(victim_dir);
             std::ofstream(victim_dir + "/zcase") << victim_text;
             fs::create_directory_symlink(victim_dir, suspend_dir());
             ASSERT_EQ(SystemSupport::run(kZcaseScript, {"start"}).status, 0);
           },
       .undo =
           [&] {
             zcase_remove();
             fs::remove(suspend_dir());
             fs::remove_all(victim_dir);
           },
       .out_has = "ZCase stopped successfully.", .err_has = "is not suspended in the service monitor",
       .verify =
           [&] {
             EXPECT_EQ(slurp(victim_dir + "/zcase"), victim_text);
             EXPECT_TRUE(fs::is_symlink(suspend_dir()));
           }},
      // The error log takes the run's warnings only as a regular file of
      // root's; anything else sends them to standard error.
      {.label = "the error log a regular file of root's", .name = svc, .args = {"ZCase"},
       .prepare =
           [] {
             zcase_install();
             fs::remove(error_log());
           },
       .undo =
           [] {
             zcase_remove();
             fs::remove(error_log());
           },
       .out_has = "ZCase started successfully.",
       .verify = [] { EXPECT_TRUE(has(slurp(error_log()), "is not known to systemd")) << slurp(error_log()); }},
      {.label = "FIFO at the error log", .name = svc, .args = {"ZCase"},
       .prepare =
           [] {
             zcase_install();
             fs::remove(error_log());
             ASSERT_EQ(::mkfifo(error_log().c_str(), 0600), 0);
           },
       .undo =
           [] {
             zcase_remove();
             fs::remove(error_log());
           },
       .out_has = "ZCase started successfully.", .err_has = "is not known to systemd",
       .verify = [] { EXPECT_TRUE(is_fifo(error_log())); }},
      {.label = "error log owned by another account", .name = svc, .args = {"ZCase"},
       .prepare =
           [] {
             zcase_install();
             fs::remove(error_log());
             std::ofstream(error_log()).flush();
             ASSERT_EQ(::chown(error_log().c_str(), 65534, 65534), 0);
           },
       .undo =
           [] {
             zcase_remove();
             fs::remove(error_log());
           },
       .out_has = "ZCase started successfully.", .err_has = "is not known to systemd",
       .verify = [] { EXPECT_EQ(slurp(error_log()), ""); }},
      // The invocation log is appended to only as a file of root's.
      {.label = "invocation log an earlier file of root's", .name = fx, .args = {"--status"},
       .prepare = [] { std::ofstream(SB::Command::INVOCATION_LOG) << "earlier\n"; },
       .out_has = "is running", .log_planted = true,
       .verify =
           [] {
             std::string log = slurp(SB::Command::INVOCATION_LOG);
             EXPECT_EQ(count_lines(log), 2) << log;
             EXPECT_EQ(log.rfind("earlier\n", 0), 0u) << log;
           }},
      {.label = "invocation log owned by another account", .name = fx, .args = {"--status"},
       .prepare =
           [] {
             std::ofstream(SB::Command::INVOCATION_LOG).flush();
             ASSERT_EQ(::chown(SB::Command::INVOCATION_LOG.c_str(), 65534, 65534), 0);
           },
       .out_has = "is running", .err_has = "belongs to another account", .log_planted = true,
       .verify = [] { EXPECT_EQ(slurp(SB::Command::INVOCATION_LOG), ""); }},
  };
  // Ended by timeout(1) or Ctrl-C while an init script's status (asked
  // because the service's pid file names nothing) hangs: the command ends
  // the script and what it started, exits with 128 + the signal and leaves
  // the run lock free.  HUP (a closed session) is ignored: the command goes
  // on, the hanging status ends at its time-out, and nothing of the run is
  // left after it.
  const auto hanging_status = [] {
    fs::remove(kZcaseRun);
    zcase_install("rm -f " + kZcasePidFile, "", kZcaseHangingStatus);
  };
  const auto hanging_status_undo = [] {
    for (pid_t pid : pids_in(kZcaseRun)) ::kill(pid, SIGKILL);
    fs::remove(kZcaseRun);
    zcase_remove();
  };
  const auto nothing_of_the_run_left = [] {
    const auto pids = pids_in(kZcaseRun);
    EXPECT_EQ(pids.size(), 2u) << slurp(kZcaseRun);
    wait_for([&] { return std::all_of(pids.begin(), pids.end(), ended); },
             "the status run and its sleeper to be gone", 10);
    EXPECT_TRUE(lock_is_free("ZCase"));
  };
  const std::tuple<int, const char*, int> signalled[] = {
      {SIGTERM, "the command ended by TERM during a hanging status", 128 + SIGTERM},
      {SIGINT, "the command ended by INT during a hanging status", 128 + SIGINT},
      {SIGHUP, "HUP during a hanging status, ignored", 0}};
  for (const auto& [sig, label, status] : signalled) {
    cases.push_back({.label = label, .name = svc, .args = {"ZCase", "--status"}, .prepare = hanging_status,
                     .undo = hanging_status_undo, .status = status,
                     .out_has = sig == SIGHUP ? "cannot tell" : "", .verify = nothing_of_the_run_left,
                     .end_by = sig});
  }
#if !defined(__SANITIZE_ADDRESS__)
  // A status action (asked because the service's pid file names nothing)
  // that floods its output, under a memory limit: what nobody reads is not
  // kept.  (A sanitizer's shadow memory needs more
  // address space than any such limit.)
  cases.push_back({.label = "a flooding status under a memory limit", .name = svc, .args = {"ZCase", "--status"},
                   .prepare =
                       [] {
                         zcase_install("rm -f " + kZcasePidFile, "",
                                       "head -c 800000000 /dev/zero; head -c 800000000 /dev/zero >&2");
                       },
                   .undo = zcase_remove, .out_has = "ZCase", .err_lacks = {"bad_alloc", "memory"},
                   .address_space = rlim_t(512) << 20});
#endif
  // A server configuration on a read-only mount is read with its values;
  // the run neither fails nor warns about it.
  const std::string conf = "/etc/zembra.conf", conf_away = "/etc/zembra.conf.away";
  const std::string conf_cache = "/etc/zembra.conf.cache", conf_cache_away = "/etc/zembra.conf.cache.away";
  cases.push_back({.label = "a server configuration on a read-only mount", .name = fx, .args = {"conf"},
                   .prepare =
                       [=] {
                         if (fs::exists(conf)) fs::rename(conf, conf_away);
                         if (fs::exists(conf_cache)) fs::rename(conf_cache, conf_cache_away);
                         std::ofstream(conf) << "sbfixture_note=kept\n";
                         ASSERT_EQ(::mount(conf.c_str(), conf.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
                         ASSERT_EQ(::mount(nullptr, conf.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
                             << std::strerror(errno);
                       },
                   .undo =
                       [=] {
                         while (::umount2(conf.c_str(), MNT_DETACH) == 0) {
                         }
                         fs::remove(conf);
                         fs::remove(conf_cache);
                         if (fs::exists(conf_away)) fs::rename(conf_away, conf);
                         if (fs::exists(conf_cache_away)) fs::rename(conf_cache_away, conf_cache);
                       },
                   .out = "sbfixture_note=kept\n", .err_lacks = {"zembra.conf"}});
  Undo no_lock_dir_left([] { fs::remove_all(SB::LOCK_BASE); });
  fs::remove_all(SB::LOCK_BASE);
  ASSERT_EQ(run(fx, {"--status"}).status, 0);  // makes the lock directory
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    set_mode(c.mode);
    fs::remove(SB::Command::INVOCATION_LOG);
    Undo undo(c.undo);
    if (c.prepare) c.prepare();
    if (testing::Test::HasFatalFailure()) return;
    Started s = start(c.name, c.args, false, c.closed_fd, c.env, c.stdout_path, c.address_space);
    if (c.stdout_reader_gone) {
      ::close(s.out);
      s.out = -1;
    }
    if (c.end_by) {
      if (wait_for([] { return fs::exists(kZcaseRun); }, "the status run to start")) ::kill(s.pid, c.end_by);
    }
    Result r = finish(s);
    if (r.status == 128 + SIGKILL) continue;  // the hang is reported; the case undoes what it planted
    if (c.status == -1) {
      EXPECT_NE(r.status, 0);
      EXPECT_NE(r.status, 255);
    } else {
      EXPECT_EQ(r.status, c.status) << r.err;
    }
    if (c.out != "-") { EXPECT_EQ(r.out, c.out) << r.err; }
    if (!c.out_has.empty()) { EXPECT_TRUE(has(r.out, c.out_has)) << r.out << r.err; }
    if (!c.err_has.empty()) { EXPECT_TRUE(has(r.err, c.err_has)) << r.err; }
    if (!c.first_frame_has.empty()) {
      // Named by its module and offset, or by its function where symbols are
      // at hand: either way the frame of the throw site.
      size_t at = r.err.find("\n\tat ");
      std::string first = at == std::string::npos ? "" : r.err.substr(at + 1, r.err.find('\n', at + 1) - at - 1);
      EXPECT_TRUE(has(first, c.first_frame_has)) << "first frame: " << first << "\n" << r.err;
    }
    for (const auto& lacks : c.err_lacks) { EXPECT_FALSE(has(r.err, lacks)) << lacks << " in\n" << r.err; }
    for (const auto& lacks : c.out_lacks) { EXPECT_FALSE(has(r.out, lacks)) << lacks << " in\n" << r.out; }
    // No raw 8-bit control reaches the terminal.
    EXPECT_EQ(r.err.find('\x9b'), std::string::npos) << r.err;
    // The lock file's content is never written.
    struct stat st{};
    if (::lstat(lock_file().c_str(), &st) == 0 && S_ISREG(st.st_mode)) { EXPECT_EQ(st.st_size, 0) << slurp(lock_file()); }
    if (!c.log_planted) {
      std::string log = slurp(SB::Command::INVOCATION_LOG);
      EXPECT_EQ(count_lines(log), 1) << log;
      if (!c.log_has.empty()) { EXPECT_TRUE(has(log, c.log_has)) << log; }
      EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
      EXPECT_EQ(log.find('\x9b'), std::string::npos) << log;
      EXPECT_FALSE(has(log, "hunter2")) << log;
    }
    if (c.verify) c.verify();
  }
}

// Runs for one service under names that reach one class (letter case, and
// "-" against "_"), started at once, take one lock: their actions never
// overlap.
TEST_F(Command, NamesOfOneClassShareTheRunLock) {
  struct Case {
    const char* label;
    const char* trace;
    std::vector<std::pair<std::string, std::vector<std::string>>> runs;
  };
  const std::vector<Case> cases = {
      {"letter case", kTraceFile,
       {{"svcbounce_service", {"SBFIXTURE"}}, {"svcbounce_sbfixture", {}}, {"svcbounce_service", {"SbFixture"}}}},
      {"\"-\" and \"_\" in a class with \"_\"", "/run/sb_alias.trace",
       {{"svcbounce_service", {"sb-alias"}}, {"svcbounce_service", {"sb_alias"}}, {"svcbounce_service", {"SB-Alias"}}}},
  };
  set_mode("sleep:0.4");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(c.trace);
    std::vector<Started> started;
    for (const auto& [name, args] : c.runs) started.push_back(start(sbin(name), args));
    for (auto& s : started) EXPECT_EQ(finish(s).status, 0);
    std::istringstream in(slurp(c.trace));
    std::vector<std::pair<std::string, int>> ev;
    std::string what;
    int pid;
    double t;
    while (in >> what >> pid >> t) ev.emplace_back(what, pid);
    ASSERT_EQ(ev.size(), 2 * c.runs.size()) << slurp(c.trace);
    for (size_t i = 0; i < ev.size(); i += 2) {
      EXPECT_EQ(ev[i].first, "begin");
      EXPECT_EQ(ev[i + 1].first, "end");
      EXPECT_EQ(ev[i].second, ev[i + 1].second) << "two actions at once";
    }
    fs::remove(c.trace);
  }
}
