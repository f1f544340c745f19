#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>

#include "errors/carp.h"
#include "errors/exception.h"
#include "proc/bin.h"
#include "proc/kill.h"
#include "proc/proc_fixtures.h"
#include "proc/ps_parser.h"

namespace PS = Zembra::PsParser;
namespace K = Zembra::Kill;
using ProcTest::Procs;

namespace {

// Waits until every pid runs the fixture program (the exec has happened).
void wait_started(std::initializer_list<pid_t> pids) {
  for (pid_t p : pids) ProcTest::wait_ready(p);
}

// Warnings go to a file for the length of a test.
class WarningCapture {
 public:
  WarningCapture() {
    path_ = "/tmp/kill-warnings-" + std::to_string(::getpid());
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    saved_fd_ = Zembra::Carp::err_fd;
    saved_format_ = Zembra::Carp::OUTPUT_FORMAT;
    Zembra::Carp::err_fd = fd_;
    Zembra::Carp::OUTPUT_FORMAT = std::string(Zembra::Carp::kFormatNone);
  }
  ~WarningCapture() {
    Zembra::Carp::err_fd = saved_fd_;
    Zembra::Carp::OUTPUT_FORMAT = saved_format_;
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int count(const std::string& needle) const {
    std::ifstream in(path_);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    int n = 0;
    for (size_t pos = 0; (pos = all.find(needle, pos)) != std::string::npos; pos += needle.size()) ++n;
    return n;
  }

 private:
  std::string path_;
  int fd_ = -1;
  int saved_fd_ = 2;
  std::string saved_format_;
};

// Runs `body` in a child process that has dropped to uid/gid 65534; the
// child's exit code (or 100 + signal).
template <class F>
int as_nobody(F body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setresgid(65534, 65534, 65534) || ::setresuid(65534, 65534, 65534)) ::_exit(99);
    ::_exit(body());
  }
  int status = ProcTest::reap(pid, 30);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 100 + WTERMSIG(status);
  return -1;
}

TEST(Safekill, ProcessesThatObeyTermEndAndAreReaped) {
  Procs procs;
  pid_t a = procs.fixture("pause", {"zkill-obey", "one"});
  pid_t b = procs.fixture("pause", {"zkill-obey", "two"});
  wait_started({a, b});
  EXPECT_EQ(K::safekill("zkill-obey", false, 5), 1);
  // Our own children were reaped by the killer.
  errno = 0;
  EXPECT_EQ(::waitpid(a, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_FALSE(ProcTest::exists(b));
  // Nothing matches any more.
  EXPECT_EQ(K::safekill("zkill-obey", false, 5), 0);
}

TEST(Safekill, ProcessIgnoringTermGetsKillAfterTheWait) {
  Procs procs;
  pid_t a = procs.fixture("ignore-term", {"zkill-stubborn"});
  wait_started({a});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(K::safekill("zkill-stubborn", false, 0.3), 1);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(took, 0.25);  // it waited out the first phase before KILL
  EXPECT_FALSE(ProcTest::exists(a));
}

TEST(Safekill, NeverTheCallerNorItsAncestors) {
  // A child (above the reserved pids) forks a grandchild; the grandchild
  // kills every process of the test program, which its parent and itself
  // run too, plus one fixture it started.
  pid_t middle = ::fork();
  if (middle == 0) {
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      pid_t fixture = ProcTest::spawn_fixture("pause", {"zkill-anything"});
      ProcTest::wait_ready(fixture);
      int r = K::safekill("test_proc", false, 2);
      bool fixture_gone = !ProcTest::exists(fixture);
      ::_exit(r == 1 && fixture_gone ? 0 : 10 + r);
    }
    int status = ProcTest::reap(grandchild, 30);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 50 + WTERMSIG(status));
  }
  int status = ProcTest::reap(middle, 30);
  ASSERT_TRUE(WIFEXITED(status)) << "the caller's parent was killed";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Safekill, ImmunePidsAndOwners) {
  Procs procs;
  pid_t a = procs.fixture("pause", {"zkill-immune"});
  pid_t b = procs.fixture("pause", {"zkill-immune"});
  wait_started({a, b});
  EXPECT_EQ(K::safekill("zkill-immune", false, 2, {a}), 1);
  EXPECT_TRUE(ProcTest::exists(a));
  EXPECT_FALSE(ProcTest::exists(b));
  EXPECT_EQ(K::safekill("zkill-immune", false, 2, {}, std::vector<std::string>{"65534"}), 0);
  EXPECT_TRUE(ProcTest::exists(a));
}

TEST(SafekillMultipid, ZombieThatIsNotOurChildCountsAsGone) {
  Procs procs;
  pid_t parent = procs.fixture("zombie-child", {"zkill-zombie-parent"});
  std::vector<pid_t> kids;
  ASSERT_TRUE(ProcTest::wait_until([&] {
    kids = PS::get_child_pids({parent});
    return kids.size() == 1 && ProcTest::state_of(kids[0]) == 'Z';
  }));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(K::safekill_multipid({kids[0]}, false, 10), 1);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(took, 5.0);  // not the 2 x 10 s of waiting on a zombie
  EXPECT_TRUE(ProcTest::exists(parent));
}

TEST(SafekillMultipid, RefusedSignalMeansAliveAndIsWarnedOnce) {
  Procs procs;
  pid_t root_proc = procs.fixture("pause", {"zkill-root"});
  wait_started({root_proc});
  WarningCapture warnings;
  // A caller that may not signal the process: nothing was signalled, 0.
  EXPECT_EQ(as_nobody([&] { return K::safekill_multipid({root_proc}, false, 0.2); }), 0);
  EXPECT_TRUE(ProcTest::exists(root_proc));

  // One killable and one refusing process: the first ends, the second is
  // still alive, so the result is 0; its refusals are warned about once.
  const std::string fixture = ProcTest::shared_fixture_path();
  pid_t own = ::fork();
  if (own == 0) {
    if (::setresgid(65534, 65534, 65534) || ::setresuid(65534, 65534, 65534)) ::_exit(99);
    ::setenv(ProcTest::kFixtureEnv, "pause", 1);
    ::execl(fixture.c_str(), "zkill-own", (char*)nullptr);
    ::_exit(98);
  }
  wait_started({own});
  EXPECT_EQ(as_nobody([&] { return K::safekill_multipid({own, root_proc}, false, 0.2); }), 0);
  EXPECT_EQ(ProcTest::reap(own, 5) & 0x7f, SIGTERM);
  EXPECT_TRUE(ProcTest::exists(root_proc));
  std::string needle = "to process " + std::to_string(root_proc) + ":";
  EXPECT_EQ(warnings.count(needle), 2);  // once in each of the two calls
}

TEST(SafekillMultipid, GonePidsAndNonsensePids) {
  pid_t p = ProcTest::spawn_fixture("pause", {"zkill-gone"});
  ProcTest::kill_and_reap(p);
  EXPECT_EQ(K::safekill_multipid({p}, false, 0.2), 0);
  // 0 and negative pids name process groups or every process: never used.
  EXPECT_EQ(K::safekill_multipid({0, -1}, false, 0.2), 0);
  EXPECT_TRUE(ProcTest::exists(::getpid()));
}

TEST(Killall, SignalsWithoutWaitingAndRefusesBadRequests) {
  Procs procs;
  pid_t a = procs.fixture("pause", {"zkillall"});
  pid_t b = procs.fixture("pause", {"zkillall"});
  wait_started({a, b});
  struct Case {
    std::string signal;
    PS::NameSpec spec;
  } refused[] = {{"NOSUCH", "zkillall"}, {"", "zkillall"}, {"TERM", ""}, {"TERM", PS::NameSpec()},
                 {"1x", "zkillall"}};
  for (const auto& c : refused) {
    auto r = K::killall(c.signal, c.spec);
    EXPECT_FALSE(r.ok) << c.signal;
    EXPECT_EQ(r.count, 0);
    EXPECT_FALSE(r.message.empty());
  }
  EXPECT_THROW(K::killall("TERM", "sshd"), Zembra::Exception);

  auto r = K::killall("-USR1", "zkillall");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.count, 2);
  EXPECT_NE(r.message.find(std::to_string(a)), std::string::npos) << r.message;
  EXPECT_NE(r.message.find("processes"), std::string::npos) << r.message;
  EXPECT_EQ(ProcTest::reap(a) & 0x7f, SIGUSR1);
  EXPECT_EQ(ProcTest::reap(b) & 0x7f, SIGUSR1);
  r = K::killall("15", "zkillall");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.count, 0);
}

TEST(VerifyProcMounted, MountsAMissingProc) {
  std::string saved = PS::PROC_PATH;
  const std::string dir = "/tmp/zembra-proc-mount";
  ::mkdir(dir.c_str(), 0755);
  PS::PROC_PATH = dir;
  auto [ok, message] = K::_verify_proc_mounted();
  bool mounted = ::access((dir + "/self/stat").c_str(), F_OK) == 0;
  ::umount2(dir.c_str(), MNT_DETACH);
  PS::PROC_PATH = saved;
  EXPECT_TRUE(ok) << message;
  EXPECT_TRUE(mounted);
  EXPECT_TRUE(K::_verify_proc_mounted().first);
}

TEST(Lineage, SelfThenAncestors) {
  auto lineage = K::own_lineage();
  ASSERT_FALSE(lineage.empty());
  EXPECT_EQ(lineage[0], ::getpid());
}

}  // namespace
