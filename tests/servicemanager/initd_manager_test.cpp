// The init-script manager with real init scripts of our own in a temporary
// init directory, real launches into the startup log and real processes
// behind the pid files.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "saferun/env.h"
#include "servicemanager/action_fakes.h"
#include "servicemanager/initd.h"
#include "services/log.h"
#include "svcbounce/initd.h"
#include "svcbounce/library.h"
#include "svcbounce/startup_log.h"

namespace {

namespace SM = Zembra::ServiceManager;
namespace N = Zembra::ServiceManager::Neighbours;
namespace SB = Zembra::SvcBounce;
using Zembra::Test::RecordingOutput;

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The real restart library, except that systemd knows nothing and the stray
// killer records what it is asked.
class Library : public SB::Library {
 public:
  std::vector<std::string> doomed;  // rules|owners
  int doomed_answer = 1;
  std::optional<SM::UnitRecord> has_service_via_systemd(const std::string&) override { return std::nullopt; }
  std::shared_ptr<SM::RunLock> new_lock(const std::string&) override {
    return std::make_shared<Zembra::Test::FakeLock>();
  }
  void setuppath() override {}
  int doomedprocess_of_owners(const std::vector<std::string>& rules, bool,
                              const std::vector<std::string>& owners) override {
    std::string rec;
    for (const auto& r : rules) rec += r + ",";
    rec += "|";
    for (const auto& o : owners) rec += o + ",";
    doomed.push_back(rec);
    return doomed_answer;
  }
};

class InitdManagerTest : public ::testing::Test {
 protected:
  Library lib;
  std::shared_ptr<RecordingOutput> out = std::make_shared<RecordingOutput>();
  std::string dir, initd, logs;
  std::string saved_initd = SB::Initd::INIT_D_DIR, saved_logs = Zembra::Services::Log::STARTUP_LOG_DIR;
  std::vector<std::vector<int>> port_kills;
  std::vector<pid_t> started;

  void SetUp() override {
    char tmpl[] = "/tmp/initd-manager.XXXXXX";
    dir = ::mkdtemp(tmpl);
    initd = dir + "/init.d";
    logs = dir + "/startup";
    ::mkdir(initd.c_str(), 0755);
    SB::Initd::INIT_D_DIR = initd;
    Zembra::Services::Log::STARTUP_LOG_DIR = logs;
    SM::RunContext::set_restart_library(&lib);
    SM::RunContext::set_parent_pid(4242);
    SM::RunContext::argv().clear();
    N::kill_apps_on_ports = [this](const std::vector<int>& p, bool, const std::vector<std::string>&) {
      port_kills.push_back(p);
    };
  }
  void TearDown() override {
    for (pid_t p : started) ::kill(p, SIGKILL);
    N::kill_apps_on_ports = N::default_kill_apps_on_ports;
    SM::RunContext::set_restart_library(nullptr);
    SM::RunContext::reset_parent_pid();
    SB::Initd::INIT_D_DIR = saved_initd;
    Zembra::Services::Log::STARTUP_LOG_DIR = saved_logs;
    (void)std::system(("rm -rf '" + dir + "'").c_str());
  }
  // An init script that logs its action word and exits with RC.
  void script(const std::string& name, int rc = 0) const {
    std::string path = initd + "/" + name;
    std::ofstream(path) << "#!/bin/sh\necho \"script $*\"\nexit " << rc << "\n";
    ::chmod(path.c_str(), 0755);
  }
  std::string program(const std::string& name, const std::string& body) const {
    std::string path = dir + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::unique_ptr<SM::Base> make(SM::Options o, int verbose = 0) {
    o.emplace("service", "websvc");
    auto s = SM::Base::create<SM::Base>(o);
    s->output_obj = out;
    s->set_verbose(verbose);
    return s;
  }
  // A detached process that runs until killed, not our child (so that its
  // end is seen at once), with its pid written to PIDFILE.
  pid_t daemon(const std::string& pidfile, const std::string& body = "exec sleep 60") {
    std::string path = program("daemon", body);
    auto pid = SB::logged_startup("websvc-daemon", true, {path});
    EXPECT_TRUE(pid);
    started.push_back(*pid);
    std::ofstream(pidfile) << *pid << "\n";
    return *pid;
  }
  std::string log() const { return slurp(logs + "/websvc"); }
  static bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }
};

TEST_F(InitdManagerTest, StartRunsTheInitScriptAndJudgesItsExitCode) {
  script("websvc");
  auto s = make({});
  SM::Manager::Initd m("websvc", false);
  EXPECT_EQ(m.init_script(), initd + "/websvc");
  EXPECT_TRUE(m.start(*s));
  EXPECT_EQ(log(), "script start\n");
  script("websvc", 1);
  EXPECT_FALSE(m.start(*s));
  EXPECT_EQ(log(), "script start\n") << "start empties the log first";
  m.set_wipe_startup_log(false);
  EXPECT_FALSE(m.start(*s));
  EXPECT_EQ(log(), "script start\nscript start\n");
}

TEST_F(InitdManagerTest, StartOfAProgramThatIsNotExecutableCountsAsDone) {
  auto s = make({{"service_binary", dir + "/missing"}});
  SM::Manager::Initd m("websvc", false);
  EXPECT_EQ(m.init_script(), "");
  EXPECT_TRUE(m.start(*s));
}

TEST_F(InitdManagerTest, OwnDaemonsRunTheirProgramWithTheActionArguments) {
  script("websvc");  // never used for an own daemon, except to reload
  std::string prog = program("own", "echo \"own $*\"; echo \"PATH=$PATH\"");
  std::string pidfile = dir + "/own.pid";
  std::ofstream(pidfile) << "12345\n";
  auto s = make({{"is_zembra_service", "1"}, {"service_binary", prog}, {"pidfile", pidfile},
                 {"startup_args", "--start now"}, {"restart_args", "--again"}});
  ::setenv("PATH", "/nowhere", 1);
  SM::Manager::Initd m("websvc", false);
  EXPECT_TRUE(m.start(*s));
  EXPECT_EQ(log(), std::string("own --start now\nPATH=") + Zembra::Env::SAFE_PATH + "\n");
  EXPECT_NE(::access(pidfile.c_str(), F_OK), 0) << "the old pid file is removed";
  EXPECT_TRUE(m.restart(*s));
  EXPECT_EQ(log().substr(0, 12), "own --again\n");
  EXPECT_TRUE(m.reload(*s));
  EXPECT_EQ(log(), "script reload\n");
}

TEST_F(InitdManagerTest, RestartThroughTheInitScriptRestarts) {
  script("websvc");
  auto s = make({{"restart_args", "--ignored"}});
  SM::Manager::Initd m("websvc", false);
  EXPECT_TRUE(m.offers_restart());
  EXPECT_TRUE(m.restart(*s));
  EXPECT_EQ(log(), "script restart\n");
  script("websvc", 2);
  EXPECT_FALSE(m.restart(*s));
}

TEST_F(InitdManagerTest, ReloadWithoutAnInitScriptRunsNothing) {
  auto s = make({});
  SM::Manager::Initd m("websvc", false);
  EXPECT_TRUE(m.reload(*s));
  EXPECT_NE(::access((logs + "/websvc").c_str(), F_OK), 0);
}

TEST_F(InitdManagerTest, StopRunsTheScriptEndsThePidFileProcessAndAppends) {
  script("websvc");
  std::string pidfile = dir + "/websvc.pid";
  pid_t pid = daemon(pidfile);
  auto s = make({{"pidfile", pidfile}, {"doomed_rules", "websvcd"}, {"ports", "8123"}});
  SM::Manager::Initd m("websvc", false);
  ASSERT_TRUE(m.wipe_startup_log());
  SB::append_to_startup_log("websvc", "before\n");
  EXPECT_TRUE(m.stop(*s));
  EXPECT_EQ(log(), "before\nscript stop\n");
  EXPECT_FALSE(alive(pid));
  EXPECT_TRUE(lib.doomed.empty()) << "the pid-file step saw the process end";
  EXPECT_EQ(port_kills, std::vector<std::vector<int>>{{8123}});
  EXPECT_EQ(::access(pidfile.c_str(), F_OK), 0) << "the pid file stays";
}

TEST_F(InitdManagerTest, StopOfAnOwnDaemonWithoutShutdownArgs) {
  script("websvc");
  std::string pidfile = dir + "/own.pid";
  pid_t pid = daemon(pidfile);
  auto s = make({{"is_zembra_service", "1"}, {"pidfile", pidfile}, {"service_binary", "/bin/true"}});
  ::setenv("PATH", "/nowhere", 1);
  SM::Manager::Initd m("websvc", false);
  EXPECT_TRUE(m.stop(*s));
  EXPECT_EQ(std::string(::getenv("PATH")), Zembra::Env::SAFE_PATH);
  EXPECT_NE(::access((logs + "/websvc").c_str(), F_OK), 0) << "no command ran, not even the init script";
  EXPECT_FALSE(alive(pid));
}

TEST_F(InitdManagerTest, PidFilesThatNameNoProcessToSignal) {
  std::string pidfile = dir + "/websvc.pid";
  const std::vector<std::string> texts = {"", "0\n", "abc\n", "1\n", std::to_string(::getpid()) + "\n",
                                          std::to_string(::getppid()) + "\n"};
  for (const auto& text : texts) {
    std::ofstream(pidfile) << text;
    lib.doomed.clear();
    auto s = make({{"pidfile", pidfile}, {"doomed_rules", "websvcd other"}, {"processowner", "nobody"}});
    SM::Manager::Initd m("websvc", false);
    EXPECT_TRUE(m.stop(*s));
    EXPECT_EQ(lib.doomed, std::vector<std::string>{"websvcd,other,|nobody,"}) << text;
  }
  // We are still here: neither we nor our parent was signalled.
}

TEST_F(InitdManagerTest, PidExeDecidesWhetherTheProcessIsSignalled) {
  std::string pidfile = dir + "/websvc.pid";
  pid_t pid = daemon(pidfile);
  for (int i = 0; i < 100; ++i) {  // the script has become sleep
    auto exe = SM::Manager::Initd::_pid_executable(pid);
    if (exe && exe->find("sleep") != std::string::npos) break;
    ::usleep(10000);
  }
  {
    auto s = make({{"pidfile", pidfile}, {"pid_exe", "/nginx$"}, {"doomed_rules", "websvcd"}});
    SM::Manager::Initd m("websvc", false);
    EXPECT_FALSE(m.stop(*s)) << "a live pid-file process left alone is no stopped service";
    EXPECT_TRUE(alive(pid)) << "another program runs under that pid";
    EXPECT_EQ(lib.doomed.size(), 1u);
  }
  {
    auto s = make({{"pidfile", pidfile}, {"pid_exe", "/sleep$"}, {"doomed_rules", "websvcd"}});
    SM::Manager::Initd m("websvc", false);
    EXPECT_TRUE(m.stop(*s));
    EXPECT_FALSE(alive(pid));
    EXPECT_EQ(lib.doomed.size(), 1u);
  }
  {
    // Gone: with pid_exe the rules apply, without it the step counts as done.
    auto s = make({{"pidfile", pidfile}, {"pid_exe", "/sleep$"}, {"doomed_rules", "websvcd"}});
    SM::Manager::Initd m("websvc", false);
    EXPECT_TRUE(m.stop(*s));
    EXPECT_EQ(lib.doomed.size(), 2u);
    auto t = make({{"pidfile", pidfile}, {"doomed_rules", "websvcd"}});
    EXPECT_TRUE(m.stop(*t));
    EXPECT_EQ(lib.doomed.size(), 2u);
  }
}

// A process that seems to have started after its pid file was written (a
// touched or restored pid file, a clock step, or a reused pid) is spared
// only when it lacks an identity that the service names; sparing it leaves
// the service up, so the stop fails.
TEST_F(InitdManagerTest, APidFileOlderThanItsProcessNeedsAFailedIdentityTest) {
  struct Case {
    SM::Options extra;
    bool signalled;
  };
  const std::vector<Case> cases = {
      {{}, true},                                          // owner root, as the process
      {{{"pid_exe", "/sleep$"}}, true},                    // its program
      {{{"command_line_regex", "^sleep 60$"}}, true},      // its command line
      {{{"processowner", "nobody"}}, false},               // another owner
      {{{"pid_exe", "/nginx$"}}, false},                   // another program
      {{{"command_line_regex", "websvcd"}}, false},        // another command line
  };
  std::string pidfile = dir + "/websvc.pid";
  for (const auto& c : cases) {
    pid_t pid = daemon(pidfile);
    for (int i = 0; i < 100; ++i) {  // the script has become sleep
      auto exe = SM::Manager::Initd::_pid_executable(pid);
      if (exe && exe->find("sleep") != std::string::npos) break;
      ::usleep(10000);
    }
    struct timeval old[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    ::utimes(pidfile.c_str(), old);
    SM::Options o = c.extra;
    o["pidfile"] = pidfile;
    o["doomed_rules"] = "websvcd";
    auto s = make(o);
    SM::Manager::Initd m("websvc", false);
    lib.doomed.clear();
    bool stopped = m.stop(*s);
    std::string what = c.extra.empty() ? "nothing named" : c.extra.begin()->first;
    for (int i = 0; i < 50 && c.signalled && alive(pid); ++i) ::usleep(10000);
    EXPECT_EQ(stopped, c.signalled) << what;
    EXPECT_EQ(alive(pid), !c.signalled) << what;
    EXPECT_EQ(lib.doomed.size(), c.signalled ? 0u : 1u) << what << ": the rules apply instead";
    ::kill(pid, SIGKILL);
  }
}

TEST_F(InitdManagerTest, DeletedMarkerIsRemovedOnce) {
  using I = SM::Manager::Initd;
  EXPECT_EQ(I::_strip_deleted_marker("/usr/sbin/nginx (deleted)"), "/usr/sbin/nginx");
  EXPECT_EQ(I::_strip_deleted_marker("(deleted) /usr/sbin/nginx"), "/usr/sbin/nginx");
  EXPECT_EQ(I::_strip_deleted_marker("(deleted) /x (deleted)"), "/x (deleted)");
  EXPECT_EQ(I::_strip_deleted_marker("/usr/sbin/nginx"), "/usr/sbin/nginx");
}

TEST_F(InitdManagerTest, AnUnreadablePidFileIsAnError) {
  std::string pidfile = dir + "/websvc.pid";
  ASSERT_EQ(::symlink((dir + "/nowhere").c_str(), pidfile.c_str()), 0);
  auto s = make({{"pidfile", pidfile}, {"doomed_rules", "websvcd"}});
  SM::Manager::Initd m("websvc", false);
  EXPECT_THROW(m.stop(*s), std::runtime_error);
  EXPECT_TRUE(lib.doomed.empty());
}

TEST_F(InitdManagerTest, StopSucceedsWhenNothingApplies) {
  auto s = make({});
  SM::Manager::Initd m("websvc", true);
  EXPECT_TRUE(m.this_process_was_executed_by_systemd());
  EXPECT_TRUE(m.stop(*s));
  EXPECT_TRUE(port_kills.empty());
}

}  // namespace
