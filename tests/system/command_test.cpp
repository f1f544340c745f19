// The restart command as a user runs it: installed with cmake --install in
// the throwaway root, started under its per-service names, with the fixture
// class Sbfixture (its actions follow /run/sbfixture.mode) and memcached.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <fstream>
#include <sstream>
#include <thread>

#include "svcbounce/command.h"
#include "data/load_module_custom.h"
#include "svcbounce/factory.h"
#include "svcbounce/lock.h"
#include "data/panel_paths.h"
#include "system/system_support.h"

namespace fs = std::filesystem;
namespace SB = Zembra::SvcBounce;

namespace {

using SystemSupport::slurp;

const std::string kSbin(Zembra::PanelPaths::BIN_DIR);
const std::string kBase = kSbin + "/svcbounce_base";
const char* kModeFile = "/run/sbfixture.mode";
const char* kTraceFile = "/run/sbfixture.trace";

struct Result {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

double now() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void set_mode(const std::string& m) { std::ofstream(kModeFile) << m << "\n"; }

// A started command: its pid and the read ends of its output.
struct Started {
  pid_t pid = -1;
  int out = -1, err = -1;
};

// Starts the installed command with argv[0] = `name` (the program name the
// command sees).  With `under_init` the command becomes an orphan first, so
// that its parent is the root's init.
Started start(const std::string& name, const std::vector<std::string>& args, bool under_init = false,
              int closed_fd = -1, const std::vector<std::pair<std::string, std::string>>& env = {}) {
  int o[2], e[2], ready[2];
  if (::pipe(o) || ::pipe(e) || ::pipe(ready)) throw std::runtime_error("pipe");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(o[1], 1);
    ::dup2(e[1], 2);
    ::close(o[0]);
    ::close(e[0]);
    ::close(ready[0]);
    if (under_init) {
      if (::fork() != 0) ::_exit(0);
      while (::getppid() != 1) ::usleep(1000);
    }
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    if (closed_fd >= 0) {
      // Nothing else of ours may sit on the closed descriptor's number.
      for (int fd = 3; fd < 64; ++fd) ::close(fd);
      ::close(closed_fd);
    }
    std::vector<char*> av;
    av.push_back(const_cast<char*>(name.c_str()));
    for (const auto& a : args) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    ::execv(kBase.c_str(), av.data());
    ::_exit(127);
  }
  ::close(o[1]);
  ::close(e[1]);
  ::close(ready[0]);
  ::close(ready[1]);
  return {pid, o[0], e[0]};
}

Result finish(Started s, bool under_init = false) {
  Result r;
  // Read both pipes until they close.
  std::string* bufs[2] = {&r.out, &r.err};
  pollfd p[2] = {{s.out, POLLIN, 0}, {s.err, POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    if (::poll(p, 2, 30000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n > 0) {
        bufs[i]->append(buf, size_t(n));
      } else {
        ::close(p[i].fd);
        p[i].fd = -1;
        --open_fds;
      }
    }
  }
  int st = 0;
  ::waitpid(s.pid, &st, 0);
  if (!under_init) r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

Result run(const std::string& name, const std::vector<std::string>& args = {}) {
  return finish(start(name, args));
}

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
    std::string cmd = std::string("cmake --install '") + build + "' >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string dest = Zembra::LoadModule::Custom::_CUSTOM_MODULES_DIR + "/Zembra/ServiceManager/Services";
    fs::create_directories(dest);
    for (const char* m : {"Sbfixture.so", "Brokenmod.so"})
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
  // A link in place of the log is never followed.
  fs::remove(SB::Command::INVOCATION_LOG);
  fs::create_symlink("/tmp/victim", SB::Command::INVOCATION_LOG);
  run(sbin("svcbounce_sbfixture"), {"--status"});
  EXPECT_FALSE(fs::exists("/tmp/victim"));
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
    while (!fs::exists(kTraceFile)) ::usleep(10000);  // a holds the lock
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
  while (!fs::exists(kTraceFile)) ::usleep(10000);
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
  ASSERT_EQ(std::system("chown memcache /run/memcached && memcached -d -u memcache -l 127.0.0.1 -p 11211 "
                        "-P /run/memcached/memcached.pid"),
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

// Waits for a started command for at most `limit` seconds; a command that
// is still running then is killed (status 128 + SIGKILL): a hang.
Result finish_or_kill(Started s, int limit) {
  for (int i = 0; i < limit * 20; ++i) {
    int st = 0;
    if (::waitpid(s.pid, &st, WNOHANG) == s.pid) {
      Result r;
      char buf[65536];
      ssize_t n;
      while ((n = ::read(s.out, buf, sizeof buf)) > 0) r.out.append(buf, size_t(n));
      while ((n = ::read(s.err, buf, sizeof buf)) > 0) r.err.append(buf, size_t(n));
      ::close(s.out);
      ::close(s.err);
      r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return r;
    }
    ::usleep(50000);
  }
  ::kill(s.pid, SIGKILL);
  return finish(s);
}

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

}  // namespace

// The command started by a hostile caller: closed standard descriptors, a
// poisoned TZ, a FIFO at the lock path, control characters in the name and
// the arguments, a lock directory that others may write or that is not
// root's.  Each run ends with the sound outcome and never hangs.
TEST_F(Command, HostileEntryCases) {
  const std::string fx = sbin("svcbounce_sbfixture");
  struct Case {
    const char* label;
    std::string mode;
    std::string name;
    std::vector<std::string> args;
    int closed_fd = -1;
    std::vector<std::pair<std::string, std::string>> env = {};
    std::function<void()> prepare = {};
    int status = 0;           // -1: any failure but 255
    std::string out = "-";    // "-": not checked
    std::string err_has = "";
    std::string log_has = "";  // the invocation log is one line holding this
  };
  std::unique_ptr<NoZone> no_zone;
  const std::vector<Case> cases = {
      {"standard input closed", "ok", fx, {"--status"}, 0},
      {"standard output closed", "ok", fx, {"--status"}, 1},
      {"standard error closed", "down", fx, {"--check"}, 2, {}, {}, -1},
      {"poisoned TZ, zone known", "ok", fx, {"tz"}, -1, {{"TZ", ":/etc/shadow"}}, {}, 0, "TZ=UTC\n"},
      {"poisoned TZ, no zone known", "ok", fx, {"tz"}, -1, {{"TZ", ":/etc/shadow"}},
       [&] { no_zone = std::make_unique<NoZone>(); }, 0, "no TZ\n"},
      {"FIFO at the lock path", "ok", fx, {"--status"}, -1, {},
       [&] {
         no_zone.reset();
         fs::remove(lock_file());
         ASSERT_EQ(::mkfifo(lock_file().c_str(), 0600), 0);
       },
       -1, "", "is not a regular file"},
      {"newline and escape in an argument", "ok", fx, {"--status", "x\ny\x1b[2Jz"}, -1, {},
       [&] { fs::remove(lock_file()); }, 0, "-", "", " --status x\\ny\\x1b[2Jz called by pid "},
      {"newline in the program name", "ok", "/x/svcbounce_a\n[forged] cmd", {}, -1, {}, {}, -1, "", "",
       "/x/svcbounce_a\\n[forged] cmd  called by pid "},
      {"lock directory writable by its group", "ok", fx, {"--status"}, -1, {},
       [&] { ::chmod(SB::LOCK_BASE.c_str(), 0770); }, -1, "", "only it may write"},
      {"lock directory not root's", "ok", fx, {"--status"}, -1, {},
       [&] {
         ::chmod(SB::LOCK_BASE.c_str(), 0700);
         ASSERT_EQ(::chown(SB::LOCK_BASE.c_str(), 65534, 0), 0);
       },
       -1, "", "only it may write"},
  };
  fs::remove_all(SB::LOCK_BASE);
  ASSERT_EQ(run(fx, {"--status"}).status, 0);  // makes the lock directory
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    set_mode(c.mode);
    if (c.prepare) c.prepare();
    fs::remove(SB::Command::INVOCATION_LOG);
    Result r = finish_or_kill(start(c.name, c.args, false, c.closed_fd, c.env), 60);
    ASSERT_NE(r.status, 128 + SIGKILL) << "the run hung";
    if (c.status == -1) {
      EXPECT_NE(r.status, 0);
      EXPECT_NE(r.status, 255);
    } else {
      EXPECT_EQ(r.status, c.status) << r.err;
    }
    if (c.out != "-") { EXPECT_EQ(r.out, c.out); }
    if (!c.err_has.empty()) { EXPECT_TRUE(has(r.err, c.err_has)) << r.err; }
    // The lock file's content is never written.
    struct stat st{};
    if (::lstat(lock_file().c_str(), &st) == 0 && S_ISREG(st.st_mode)) { EXPECT_EQ(st.st_size, 0) << slurp(lock_file()); }
    std::string log = slurp(SB::Command::INVOCATION_LOG);
    EXPECT_EQ(count_lines(log), 1) << log;
    if (!c.log_has.empty()) { EXPECT_TRUE(has(log, c.log_has)) << log; }
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
  }
  fs::remove_all(SB::LOCK_BASE);
}

// Runs for one service under names of different letter case, started at
// once, take one lock: their actions never overlap.
TEST_F(Command, LetterCaseVariantsShareTheRunLock) {
  set_mode("sleep:0.4");
  Started a = start(sbin("svcbounce_service"), {"SBFIXTURE"});
  Started b = start(sbin("svcbounce_sbfixture"), {});
  Started c = start(sbin("svcbounce_service"), {"SbFixture"});
  for (Started* s : {&a, &b, &c}) EXPECT_EQ(finish(*s).status, 0);
  std::istringstream in(slurp(kTraceFile));
  std::vector<std::pair<std::string, int>> ev;
  std::string what;
  int pid;
  double t;
  while (in >> what >> pid >> t) ev.emplace_back(what, pid);
  ASSERT_EQ(ev.size(), 6u) << slurp(kTraceFile);
  for (size_t i = 0; i < ev.size(); i += 2) {
    EXPECT_EQ(ev[i].first, "begin");
    EXPECT_EQ(ev[i + 1].first, "end");
    EXPECT_EQ(ev[i].second, ev[i + 1].second) << "two actions at once";
  }
}
