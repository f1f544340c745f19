// The init-script manager with real init scripts of our own in a temporary
// init directory, real launches into the startup log and real processes
// behind the pid files.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <fmt/format.h>
#include <sstream>

#include "proc/kill.h"
#include "proc/ps_parser.h"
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
  // The script's reload exits 0, but nothing of the service runs: no reload.
  EXPECT_FALSE(m.reload(*s));
  EXPECT_EQ(log(), "script reload\n");
  // Where nothing shows its state, the script's answer is all there is.
  s->set_can_check_service_status(0);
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

// A reload that exited 0 counts while the daemon from before runs, or the
// live process that the pid file names now, when that passes the identity
// test (a reload that stops and starts the daemon); never when nothing live
// is the service's afterwards.
TEST_F(InitdManagerTest, AReloadFollowsTheDaemonThatItsPidFileNamesNow) {
  const std::string pidfile = dir + "/websvc.pid";
  const std::string fresh = "sleep 60 </dev/null >/dev/null 2>&1 & echo $! > " + pidfile;
  struct Case {
    const char* state;
    std::string reload;  // the script's reload
    bool ok;
  };
  const std::vector<Case> cases = {
      {"the same daemon", "true", true},
      {"a new daemon under the pid file", "kill \"$(cat " + pidfile + ")\"; " + fresh, true},
      {"a new process that the identity test refuses",
       "kill \"$(cat " + pidfile + ")\"; " + fresh + "; touch -d '1 hour ago' " + pidfile, false},
      {"the daemon ended, nothing new", "kill \"$(cat " + pidfile + ")\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    std::string path = initd + "/websvc";
    // Its status action sees whatever the pid file names.
    std::ofstream(path) << "#!/bin/sh\ncase \"$1\" in\n  reload) " << c.reload
                        << " ;;\n  status) kill -0 \"$(cat " << pidfile << ")\" 2>/dev/null ;;\nesac\n";
    ::chmod(path.c_str(), 0755);
    pid_t before = daemon(pidfile);
    auto s = make({{"pidfile", pidfile}});
    SM::Manager::Initd m("websvc", false);
    EXPECT_EQ(m.reload(*s), c.ok);
    std::ifstream in(pidfile);
    pid_t now = 0;
    if (in >> now && now > 1 && now != before) started.push_back(now);
    ::kill(before, SIGKILL);
  }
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
    // Gone: with pid_exe or without it, a stale pid file names nothing, and
    // the rules must find the daemon.
    auto s = make({{"pidfile", pidfile}, {"pid_exe", "/sleep$"}, {"doomed_rules", "websvcd"}});
    SM::Manager::Initd m("websvc", false);
    EXPECT_TRUE(m.stop(*s));
    EXPECT_EQ(lib.doomed.size(), 2u);
    auto t = make({{"pidfile", pidfile}, {"doomed_rules", "websvcd"}});
    EXPECT_TRUE(m.stop(*t));
    EXPECT_EQ(lib.doomed.size(), 3u);
  }
}

// The process that a pid file names is signalled only on evidence that it
// is the service's: always for a process younger than the pid file, and for
// a pid file that another account owns or could replace whatever its age
// (a process of root's then needs its executable to be the service's, one
// of another account must be the pid file owner's or the service
// account's).  The service's name in the command line is evidence only for
// a process of the service's account or of one that controls the pid file.  A live process left alone
// may be the service's, so such a stop is no success.
TEST_F(InitdManagerTest, APidFileProcessIsSignalledOnlyOnEvidence) {
  enum class Control { kRoot, kFileOfNobody, kDirOfNobody };
  constexpr uid_t kNobody = 65534, kThird = 12345;
  struct Case {
    const char* state;
    SM::Options extra;
    const char* program;  // what the daemon runs: "sleep", or a link to it
    Control control;
    bool touched;  // the pid file's time an hour back: the process is younger
    bool signalled;
    bool stopped;
    uid_t owner = 0;  // the daemon's account
  };
  const std::vector<Case> cases = {
      {"younger, nothing shows it is the service's", {}, "sleep", Control::kRoot, true, false, false},
      {"younger, its program", {{"pid_exe", "/sleep$"}}, "sleep", Control::kRoot, true, true, true},
      {"younger, the service's binary", {{"service_binary", "/bin/sleep"}}, "sleep", Control::kRoot, true, true, true},
      {"younger, its command line", {{"command_line_regex", "sleep 60$"}}, "sleep", Control::kRoot, true, true, true},
      {"younger, the stray-process rules", {{"doomed_rules", "zzrule"}}, "zzrule", Control::kRoot, true, true, true},
      {"younger, root's process, only the service's name", {}, "websvc-worker", Control::kRoot, true, false, false},
      {"younger, another account's process, the service's name", {{"processowner", "65534"}}, "websvc-worker",
       Control::kRoot, true, true, true, kNobody},
      {"younger, another owner", {{"processowner", "nobody"}}, "sleep", Control::kRoot, true, false, false},
      {"younger, another program", {{"pid_exe", "/nginx$"}}, "sleep", Control::kRoot, true, false, false},
      {"younger, another command line", {{"command_line_regex", "websvcd"}}, "sleep", Control::kRoot, true, false,
       false},
      {"the file another account's, root's process named by its command line",
       {{"command_line_regex", "sleep 60$"}}, "sleep", Control::kFileOfNobody, false, false, false},
      {"the file another account's, root's process runs the program", {{"pid_exe", "/sleep$"}}, "sleep",
       Control::kFileOfNobody, false, true, true},
      {"the file another account's, its owner's process named by its command line",
       {{"command_line_regex", "sleep 60$"}}, "sleep", Control::kFileOfNobody, false, true, true, kNobody},
      {"the file another account's, the service account's process named by its command line",
       {{"command_line_regex", "sleep 60$"}, {"processowner", "12345"}}, "sleep", Control::kFileOfNobody, false, true,
       true, kThird},
      {"the file another account's, a third account's process named by its command line",
       {{"command_line_regex", "sleep 60$"}}, "sleep", Control::kFileOfNobody, false, false, false, kThird},
      {"the file another account's, a third account's process running the program", {{"pid_exe", "/sleep$"}},
       "sleep", Control::kFileOfNobody, false, false, false, kThird},
      {"the directory another account's, root's process named by the service's name", {}, "websvc-worker",
       Control::kDirOfNobody, false, false, false},
      {"the directory another account's, nothing named", {}, "sleep", Control::kDirOfNobody, false, false, false},
      {"the directory another account's, root's pid file, that account's process named by its command line",
       {{"command_line_regex", "sleep 60$"}}, "sleep", Control::kDirOfNobody, false, true, true, kNobody},
      {"the directory another account's, a third account's process named by its command line",
       {{"command_line_regex", "sleep 60$"}}, "sleep", Control::kDirOfNobody, false, false, false, kThird},
  };
  const pid_t saved_reserved = Zembra::PsParser::RESERVED_PIDS;
  Zembra::PsParser::RESERVED_PIDS = 0;  // the pids of this root start low
  for (const char* link : {"zzrule", "websvc-worker"}) ::symlink("/bin/sleep", (dir + "/" + link).c_str());
  ::chmod(dir.c_str(), 0755);  // the links are run by other accounts too
  const std::string nobody_dir = dir + "/nobody";
  ::mkdir(nobody_dir.c_str(), 0755);
  ASSERT_EQ(::chown(nobody_dir.c_str(), 65534, 65534), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    const std::string pidfile = (c.control == Control::kDirOfNobody ? nobody_dir : dir) + "/websvc.pid";
    const std::string program = std::string(c.program) == "sleep" ? "sleep" : dir + "/" + c.program;
    const std::string as =
        c.owner ? fmt::format("exec setpriv --reuid={0} --regid={0} --clear-groups ", c.owner) : "exec ";
    pid_t pid = daemon(pidfile, as + program + " 60");
    for (int i = 0; i < 100; ++i) {  // the script has become sleep
      auto exe = SM::Manager::Initd::_pid_executable(pid);
      if (exe && exe->find("sleep") != std::string::npos) break;
      ::usleep(10000);
    }
    if (c.touched) {
      struct timeval old[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
      ::utimes(pidfile.c_str(), old);
    }
    if (c.control == Control::kFileOfNobody) {
      ASSERT_EQ(::chown(pidfile.c_str(), 65534, 65534), 0);
    }
    SM::Options o = c.extra;
    o["pidfile"] = pidfile;
    o.emplace("doomed_rules", "websvcd");
    auto s = make(o);
    SM::Manager::Initd m("websvc", false);
    lib.doomed.clear();
    bool stopped = m.stop(*s);
    for (int i = 0; i < 50 && c.signalled && alive(pid); ++i) ::usleep(10000);
    EXPECT_EQ(alive(pid), !c.signalled);
    EXPECT_EQ(stopped, c.stopped);
    EXPECT_EQ(lib.doomed.size(), c.signalled ? 0u : 1u) << "the rules apply instead";
    ::kill(pid, SIGKILL);
    ::unlink(pidfile.c_str());
  }
  Zembra::PsParser::RESERVED_PIDS = saved_reserved;
}

// The pid-file process is signalled where no pidfd can be had: pidfd_open
// refused by a seccomp profile (EPERM), no descriptor left (EMFILE), an old
// kernel (ENOSYS), or the killer told to go by pid; each time by pid, right
// after a check that the pid still names the process that was examined.
TEST_F(InitdManagerTest, ThePidFileProcessIsSignalledWithoutAPidfd) {
  struct Case {
    const char* state;
    int pidfd_errno;  // what pidfd_open answers in the stopping process; 0: it works
    bool use_pidfd;   // the killer's switch
  };
  const std::vector<Case> cases = {
      {"pidfd_open refused by seccomp", EPERM, true},
      {"no descriptor left for a pidfd", EMFILE, true},
      {"a kernel without pidfds", ENOSYS, true},
      {"the killer told to go by pid", 0, false},
      {"a pidfd", 0, true},
  };
  const std::string pidfile = dir + "/websvc.pid";
  const bool saved = Zembra::Kill::USE_PIDFD;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    pid_t pid = daemon(pidfile);
    auto s = make({{"pidfile", pidfile}});
    SM::Manager::Initd m("websvc", false);
    pid_t stopper = ::fork();
    ASSERT_GE(stopper, 0);
    if (stopper == 0) {
      Zembra::Kill::USE_PIDFD = c.use_pidfd;
      if (c.pidfd_errno) {
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(c.pidfd_errno) & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
          ::_exit(3);
        }
      }
      bool stopped = false;
      try {
        stopped = m.stop(*s);
      } catch (...) {
        ::_exit(4);
      }
      ::_exit(stopped ? 0 : 1);
    }
    // The stop waits up to 30 s for a process that it could not signal.
    int status = -1;
    for (int i = 0; i < 500 && ::waitpid(stopper, &status, WNOHANG) == 0; ++i) ::usleep(10000);
    if (::waitpid(stopper, &status, WNOHANG) == 0) {
      ::kill(stopper, SIGKILL);
      ::waitpid(stopper, &status, 0);
      ADD_FAILURE() << "the stop was still waiting after 5 s: no signal reached pid " << pid;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "stop's child ended with status " << status;
    }
    EXPECT_FALSE(alive(pid));
    ::kill(pid, SIGKILL);
    ::unlink(pidfile.c_str());
  }
  Zembra::Kill::USE_PIDFD = saved;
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

// A service that nothing can see running (no pid file, no rules, no
// command-line pattern, no status action in its script) counts as one whose
// status cannot be checked: its stop is judged by its stop command alone,
// and a stop in which nothing applied or worked is no success.
TEST_F(InitdManagerTest, AStopOfAServiceThatNothingCanSeeIsJudgedByItsCommand) {
  struct Case {
    const char* state;
    std::optional<int> script_rc;  // unset: no init script
    bool stopped;
  };
  const std::vector<Case> cases = {
      {"no init script, nothing applies", std::nullopt, false},
      {"the script's stop fails", 1, false},
      {"the script's stop succeeds", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    ::unlink((initd + "/websvc").c_str());
    if (c.script_rc) script("websvc", *c.script_rc);
    auto s = make({});
    EXPECT_EQ(s->can_check_service_status(), 0);
    SM::Manager::Initd m("websvc", true);
    EXPECT_EQ(m.stop(*s), c.stopped);
    EXPECT_TRUE(port_kills.empty());
  }
}

// What the init-script manager sees of a service that the running check
// finds down: the processes of its stray-process rules, and the status
// action of its init script (a case label of the script; LSB codes: 0 runs,
// 1 to 3 stopped, anything else cannot tell, which is no "down"); a service
// with either is no blind one.
TEST_F(InitdManagerTest, TheRulesAndTheScriptsStatusSeeTheService) {
  const pid_t saved_reserved = Zembra::PsParser::RESERVED_PIDS;
  Zembra::PsParser::RESERVED_PIDS = 0;
  const double saved_timeout = SM::Manager::Initd::SCRIPT_STATUS_TIMEOUT;
  SM::Manager::Initd::SCRIPT_STATUS_TIMEOUT = 0.5;
  ::symlink("/bin/sleep", (dir + "/websvcd").c_str());
  enum class Seen { kDown, kRunning, kCannotTell };
  struct Case {
    const char* state;
    std::optional<std::string> status_case;  // the script's status action
    bool rules_process;                      // a process of the rules runs
    int can_check;
    Seen seen;
    const char* label = "  status)";  // the case label of the status action
  };
  const std::vector<Case> cases = {
      {"a script without status, nothing else", std::nullopt, false, 0, Seen::kRunning},
      {"the script's status says it runs", "exit 0", false, 1, Seen::kRunning},
      {"the script's status says it is stopped", "exit 3", false, 1, Seen::kDown},
      {"the script's status: dead with a pid file", "exit 1", false, 1, Seen::kDown},
      {"the script's status cannot tell", "exit 4", false, 1, Seen::kCannotTell},
      {"the script's status exits with another code", "exit 150", false, 1, Seen::kCannotTell},
      {"the script's status is killed", "kill -KILL $$", false, 1, Seen::kCannotTell},
      {"the script's status hangs", "sleep 5", false, 1, Seen::kCannotTell},
      {"a process of its rules runs", std::nullopt, true, 1, Seen::kRunning},
      {"status among the alternatives of a label", "exit 3", false, 1, Seen::kDown, "  force-status|status|st)"},
      {"status in single quotes", "exit 3", false, 1, Seen::kDown, "  'status')"},
      {"status in double quotes", "exit 3", false, 1, Seen::kDown, "\"status\")"},
      {"status behind an opening parenthesis", "exit 3", false, 1, Seen::kDown, "  ( status )"},
      {"status on the line of the case", "exit 3", false, 1, Seen::kDown, "esac\ncase \"$1\" in status)"},
      {"status behind the branch before", "exit 3", false, 1, Seen::kDown, "  start) ;; status)"},
      {"status only in the usage line", "exit 3", false, 0, Seen::kRunning,
       "  *) echo \"Usage: $0 {start|stop|status|restart}\" >&2;"},
      {"status only inside a glob", "exit 3", false, 0, Seen::kRunning, "  *status*)"},
      {"status only in a comment", "exit 3", false, 0, Seen::kRunning, "  # status) is not offered\n  start)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    std::string path = initd + "/websvc";
    std::ofstream(path) << "#!/bin/sh\ncase \"$1\" in\n" << c.label << " " << c.status_case.value_or("exit 0")
                        << " ;;\nesac\n";
    if (!c.status_case) std::ofstream(path) << "#!/bin/sh\necho \"script $*\"\n";
    ::chmod(path.c_str(), 0755);
    std::optional<pid_t> worker;
    if (c.rules_process) worker = daemon(dir + "/unused.pid", "exec " + dir + "/websvcd 60");
    SM::Options o;
    if (c.rules_process) o["doomed_rules"] = "websvcd";
    auto s = make(o);
    EXPECT_EQ(s->can_check_service_status(), c.can_check);
    std::string text = s->get_status_string();
    EXPECT_EQ(!text.empty(), c.seen != Seen::kDown) << text;
    EXPECT_EQ(text.find("cannot tell") != std::string::npos, c.seen == Seen::kCannotTell) << text;
    // A status action that ran out of time is not waited for again.
    auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(s->get_status_string(), text);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(400));
    if (c.rules_process) {
      EXPECT_NE(text.find(std::to_string(*worker)), std::string::npos) << text;
      ::kill(*worker, SIGKILL);
    }
  }
  SM::Manager::Initd::SCRIPT_STATUS_TIMEOUT = saved_timeout;
  Zembra::PsParser::RESERVED_PIDS = saved_reserved;
}

// A stop of a service whose init script cannot tell whether it runs is
// judged as one of a service that nothing can see: by its stop command.
TEST_F(InitdManagerTest, AStopOfAServiceWhoseScriptCannotTellIsJudgedByItsCommand) {
  struct Case {
    const char* state;
    int status_rc;
    int stop_rc;
    bool stopped;
  };
  const std::vector<Case> cases = {
      {"cannot tell, the stop succeeds", 4, 0, true},
      {"cannot tell, the stop fails", 4, 1, false},
      {"stopped, the stop fails", 3, 1, true},
      {"runs after the stop", 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    std::string path = initd + "/websvc";
    std::ofstream(path) << "#!/bin/sh\necho \"script $*\"\ncase \"$1\" in\n  status) exit " << c.status_rc
                        << " ;;\n  stop) exit " << c.stop_rc << " ;;\nesac\n";
    ::chmod(path.c_str(), 0755);
    auto s = make({});
    ASSERT_EQ(s->can_check_service_status(), 1);
    SM::Manager::Initd m("websvc", false);
    EXPECT_EQ(m.stop(*s), c.stopped) << out->shown;
    EXPECT_NE(log().find("script stop\n"), std::string::npos) << log();
  }
}

}  // namespace
