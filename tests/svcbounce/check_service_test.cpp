#include "svcbounce/check_service.h"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <chrono>
#include <fstream>
#include <thread>

#include "proc/ps_parser.h"
#include "svcbounce/fake_systemctl.h"

namespace {

using namespace Zembra::SvcBounce;
using Zembra::Test::FakeSystemctl;

// A child process running ARGV (exec'd), optionally ignoring TERM.
class Child {
 public:
  explicit Child(std::vector<std::string> argv, bool ignore_term = false) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (ignore_term) ::signal(SIGTERM, SIG_IGN);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    // Wait until the exec has happened.
    for (int i = 0; i < 200; ++i) {
      std::ifstream in("/proc/" + std::to_string(pid_) + "/cmdline");
      std::string s;
      std::getline(in, s, '\0');
      if (s == argv[0]) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  std::string spid() const { return std::to_string(pid_); }
  bool alive() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0 && ::kill(pid_, 0) == 0; }

 private:
  pid_t pid_ = -1;
};

// Records the calls of the fallback check.
struct FallbackRecorder {
  int calls = 0;
  CheckOptions last;
  FallbackRecorder() {
    gl_fallback_check_service = [this](const CheckOptions& o) {
      ++calls;
      last = o;
      return std::string("fallback\n");
    };
  }
  ~FallbackRecorder() { gl_fallback_check_service = default_fallback_check_service; }
};

std::string listing(const std::string& type, const std::string& active, const std::string& sub,
                    const std::string& main_pid) {
  return "LoadState=loaded\nActiveState=" + active + "\nSubState=" + sub + "\nMainPID=" +
         main_pid + "\nType=" + type + "\nFragmentPath=/lib/systemd/system/web.service\n";
}

class CheckServiceTest : public ::testing::Test {
 protected:
  FakeSystemctl fake;
  FallbackRecorder fallback;
  Child sleeper{{"/bin/sleep", "300"}};
  void unit(const std::string& type, const std::string& active, const std::string& sub,
            const std::string& main_pid) {
    fake.show(listing(type, active, sub, main_pid));
    fake.write("mainpid.out", "MainPID=" + main_pid + "\n");
  }
  std::string pidfile(const std::string& content) {
    fake.write("web.pid", content);
    return fake.dir() + "/web.pid";
  }
};

TEST_F(CheckServiceTest, PidFileThenProcessEntry) {
  fake.show("LoadState=not-found\n");
  std::string text = check_service({.service = "web", .pidfile = pidfile(sleeper.spid() + "\nx\n")});
  EXPECT_EQ(text, "web: /bin/sleep 300 (user root, pid " + sleeper.spid() + ") [pidfile+/proc] OK\n");
  EXPECT_EQ(fallback.calls, 0);
}

// The process of a pid file counts only on the evidence that the stop asks
// for: a process younger than its pid file, or under a pid file that another
// account owns, must show that it is the service's.
TEST_F(CheckServiceTest, APidFileProcessCountsOnlyOnEvidence) {
  fake.show("LoadState=not-found\n");
  struct Case {
    const char* state;
    bool touched;        // the pid file's time an hour back
    bool nobodys;        // the pid file belongs to nobody
    CheckOptions marks;  // what names the service's processes
    bool found;
  };
  const std::vector<Case> cases = {
      {"written after the process", false, false, {}, true},
      {"younger process, nothing names it", true, false, {}, false},
      {"younger process, its program", true, false, {.pid_exe = "/sleep$"}, true},
      {"younger process, its command line", true, false, {.command_line_regex = "sleep 300"}, true},
      {"younger process, the service's binary", true, false, {.service_binary = "/bin/sleep"}, true},
      {"pid file of another account, root's process named by its command line", false, true,
       {.command_line_regex = "sleep 300"}, false},
      {"pid file of another account, root's process runs the program", false, true, {.pid_exe = "/sleep$"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    std::string path = pidfile(sleeper.spid() + "\n");
    if (c.touched) {
      struct timeval old[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
      ASSERT_EQ(::utimes(path.c_str(), old), 0);
    }
    if (c.nobodys) {
      ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    }
    CheckOptions o = c.marks;
    o.service = "web";
    o.pidfile = path;
    std::string text = check_service(o);
    EXPECT_EQ(text.find("[pidfile+/proc]") != std::string::npos, c.found) << text;
    ::unlink(path.c_str());
  }
}

// The service's name in the command line of a process younger than its pid
// file counts only for a process of the service's account (or of one that
// controls the pid file): another account's log reader names it too.
TEST_F(CheckServiceTest, TheServicesNameCountsOnlyForTheServicesAccount) {
  fake.show("LoadState=not-found\n");
  char dir[] = "/tmp/named.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  ASSERT_EQ(::chmod(dir, 0755), 0);  // the other account runs the link
  const std::string link = std::string(dir) + "/web-worker";
  ASSERT_EQ(::symlink("/bin/sleep", link.c_str()), 0);
  Child named{{"/usr/bin/setpriv", "--reuid=12345", "--regid=12345", "--clear-groups", link, "300"}};
  for (int i = 0; i < 200; ++i) {  // setpriv has become sleep
    char exe[PATH_MAX] = {};
    if (::readlink(("/proc/" + named.spid() + "/exe").c_str(), exe, sizeof exe - 1) > 0 &&
        std::string(exe).find("sleep") != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  struct Case {
    const char* state;
    const char* user;  // the service's account
    bool found;
  };
  const std::vector<Case> cases = {
      {"the service's account", "12345", true},
      {"no account given for the service", "", false},
      {"the service runs as root", "root", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    std::string path = pidfile(named.spid() + "\n");
    struct timeval old[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimes(path.c_str(), old), 0);
    CheckOptions o;
    o.service = "web";
    o.pidfile = path;
    if (*c.user) o.user = c.user;
    std::string text = check_service(o);
    EXPECT_EQ(text.find("[pidfile+/proc]") != std::string::npos, c.found) << text;
    ::unlink(path.c_str());
  }
  ::unlink(link.c_str());
  ::rmdir(dir);
}

TEST_F(CheckServiceTest, UnusablePidFilesGoToTheFallback) {
  fake.show("LoadState=not-found\n");
  for (const char* content : {"", "abc\n", "1\n", "12x\n"}) {
    EXPECT_EQ(check_service({.service = "web", .pidfile = pidfile(content),
                             .command_line_regex = "sleep"}),
              "fallback\n")
        << content;
  }
  EXPECT_EQ(fallback.last.command_line_regex, "sleep");
  // A pid file that is gone by the time it is read: not running, no error.
  EXPECT_EQ(check_service({.service = "web", .pidfile = fake.dir() + "/none.pid"}), "fallback\n");
}

TEST_F(CheckServiceTest, ACommandLineCannotAddLines) {
  fake.show("LoadState=not-found\n");
  Child forged{{"/bin/sleep", "300", "x\tweb is running [systemd] OK\rfake"}};
  std::string text = check_service({.service = "web", .pid = forged.spid()});
  EXPECT_EQ(text.find_first_of("\t\r"), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
}

TEST_F(CheckServiceTest, GivenPidWithoutUnit) {
  fake.show("LoadState=not-found\n");
  EXPECT_EQ(check_service({.service = "web", .pid = sleeper.spid(), .ignore_systemd = true}),
            "web: /bin/sleep 300 (user root, pid " + sleeper.spid() + ") [/proc] OK\n");
  EXPECT_EQ(fake.log(), "");  // ignore_systemd: systemd is not asked
  // A pid with no process: not running, fallback not asked.
  Child gone{{"/bin/true"}};
  ::waitpid(gone.pid(), nullptr, 0);
  EXPECT_EQ(check_service({.service = "web", .pid = gone.spid(), .ignore_systemd = true}), "");
  EXPECT_EQ(fallback.calls, 0);
}

TEST_F(CheckServiceTest, ActiveOnlyUnit) {
  unit("oneshot", "active", "exited", "0");
  EXPECT_EQ(check_service({.service = "web"}), "web is running as an active unit [systemd] OK\n");
  unit("oneshot", "inactive", "dead", "0");
  EXPECT_EQ(check_service({.service = "web"}), "");
  EXPECT_EQ(fallback.calls, 0);
}

TEST_F(CheckServiceTest, MainProcessUnit) {
  unit("simple", "active", "running", sleeper.spid());
  EXPECT_EQ(check_service({.service = "web"}),
            "web: unit /lib/systemd/system/web.service with main pid " + sleeper.spid() +
                " [systemd] OK\n");
  // Not in the running sub-state: the process step confirms the pid.
  unit("simple", "active", "reloading", sleeper.spid());
  EXPECT_EQ(check_service({.service = "web"}),
            "web: /bin/sleep 300 (user root, pid " + sleeper.spid() + ") [systemd+/proc] OK\n");
}

TEST_F(CheckServiceTest, GivenPidDifferentFromMainPid) {
  unit("simple", "active", "running", "999999");
  EXPECT_EQ(check_service({.service = "web", .pid = sleeper.spid(), .check_method = "mine"}),
            "web: /bin/sleep 300 (user root, pid " + sleeper.spid() + ") [mine+/proc] OK\n");
}

TEST_F(CheckServiceTest, FirstProcessOfTheControlGroup) {
  unit("forking", "active", "running", "0");
  fake.write("status.out", "  CGroup: /system.slice/web.service\n    \xe2\x94\x94\xe2\x94\x80" +
                               sleeper.spid() + " /bin/sleep 300\n");
  EXPECT_EQ(check_service({.service = "web"}),
            "web: /bin/sleep 300 (user root, pid " + sleeper.spid() + ") [systemd+/proc] OK\n");
  fake.write("status.out", "  CGroup: /system.slice/web.service\n");
  EXPECT_EQ(check_service({.service = "web"}), "");
  EXPECT_EQ(fallback.calls, 0);
}

TEST_F(CheckServiceTest, IgnoreSystemdUsesThePidFile) {
  unit("simple", "inactive", "dead", "0");
  EXPECT_EQ(check_service({.service = "web", .pidfile = pidfile(sleeper.spid()),
                           .ignore_systemd = true}),
            "web: /bin/sleep 300 (user root, pid " + sleeper.spid() + ") [pidfile+/proc] OK\n");
}

TEST_F(CheckServiceTest, IgnoredCommandsAndTheOwnerStep) {
  fake.show("LoadState=not-found\n");
  // The start command of a service never counts as the service.
  std::string starter = fake.dir() + "/startweb";
  ::symlink("/bin/sleep", starter.c_str());
  Child start_cmd{{starter, "300"}};
  EXPECT_EQ(check_service({.service = "web", .pid = start_cmd.spid(), .user = "root"}),
            "fallback\n");
  // Without the process filesystem the owner step decides.
  gl_proc_root = "/nonexistent-proc";
  EXPECT_EQ(check_service({.service = "sleep", .pid = sleeper.spid(), .user = "root"}),
            "sleep: /bin/sleep 300 (owner root, pid " + sleeper.spid() + ") [owner] OK\n");
  EXPECT_EQ(check_service({.service = "sleep", .pid = sleeper.spid(), .user = "nobody"}),
            "fallback\n");
  gl_proc_root = "/proc";
}

TEST(CheckServiceFallback, FindsACommandLineByPattern) {
  FakeSystemctl fake;
  fake.show("LoadState=not-found\n");
  Child sleeper{{"/bin/sleep", "301"}};
  std::string text = check_service({.service = "web", .command_line_regex = "^/bin/sleep 301$"});
  EXPECT_EQ(text, "web: /bin/sleep 301 (user root, pid " + sleeper.spid() + ") [/proc] OK\n");
  // An owner given as a uid: root's is 0; a number beyond the uid range is
  // nobody's and must not wrap round to root's.
  for (const char* user : {"0", "4294967296", "99999999999999999999"}) {
    SCOPED_TRACE(user);
    std::string found = check_service({.service = "web", .user = user, .command_line_regex = "^/bin/sleep 301$"});
    EXPECT_EQ(found.empty(), std::string(user) != "0") << found;
  }
  EXPECT_EQ(check_service({.service = "web", .command_line_regex = "^nothing-like-this$"}), "");
  EXPECT_EQ(check_service({.service = "web", .command_line_regex = "(unbalanced"}), "");
  EXPECT_EQ(check_service({.service = "web"}), "");
}

// The throwaway root has its own pid namespace: its processes have the
// small pids that the killer otherwise leaves to the boot.
class DoomedProcess : public ::testing::Test {
 protected:
  pid_t saved = Zembra::PsParser::RESERVED_PIDS;
  void SetUp() override { Zembra::PsParser::RESERVED_PIDS = 2; }
  void TearDown() override { Zembra::PsParser::RESERVED_PIDS = saved; }
};

TEST_F(DoomedProcess, KillsMatchesSparesItsLineage) {
  Child a{{"/bin/sleep", "302"}};
  Child b{{"/bin/sleep", "303"}, /*ignore_term=*/true};
  EXPECT_EQ(doomedprocess({.names = {"SLEEP"}}, false, 0.3), 1);
  EXPECT_FALSE(a.alive());
  EXPECT_FALSE(b.alive());
  // A pattern that matches this test program itself kills nothing.
  EXPECT_EQ(doomedprocess({.pattern = "test_svcbounce"}, false, 0.2), 0);
}

TEST_F(DoomedProcess, EmptyRulesMatchNothing) {
  Child a{{"/bin/sleep", "304"}};
  EXPECT_EQ(doomedprocess({}, false, 0.2), 0);
  EXPECT_EQ(doomedprocess({.names = {""}}, false, 0.2), 0);
  EXPECT_EQ(doomedprocess({.pattern = ""}, false, 0.2), 0);
  EXPECT_TRUE(a.alive());
  std::vector<std::string> owners{"nobody"};
  EXPECT_EQ(doomedprocess({.names = {"sleep"}}, false, 0.2, &owners), 0);
  EXPECT_TRUE(a.alive());
}

}  // namespace
