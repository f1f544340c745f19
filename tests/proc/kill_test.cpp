#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "errors/carp.h"
#include "errors/exception.h"
#include "proc/bin.h"
#include "proc/kill.h"
#include "proc/proc_fixtures.h"
#include "proc/proc_fs.h"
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

// The two ways of reaching a process: through a pidfd, and by pid after a
// start-time check (kernels before 5.3).  Each killer test runs on both.
enum class Path { Pidfd, ByPid };

class OnEachPath : public ::testing::TestWithParam<Path> {
 protected:
  OnEachPath() : saved_(K::USE_PIDFD) { K::USE_PIDFD = GetParam() == Path::Pidfd; }
  ~OnEachPath() override { K::USE_PIDFD = saved_; }

 private:
  bool saved_;
};

std::string path_name(const ::testing::TestParamInfo<Path>& info) {
  return info.param == Path::Pidfd ? "Pidfd" : "ByPid";
}
void PrintTo(Path path, std::ostream* out) { *out << (path == Path::Pidfd ? "pidfd" : "by pid"); }

class Safekill : public OnEachPath {};
class SafekillMultipid : public OnEachPath {};
class SafekillProcesses : public OnEachPath {};
class Killall : public OnEachPath {};
class CallersChildren : public OnEachPath {};

#define ON_EACH_PATH(suite) \
  INSTANTIATE_TEST_SUITE_P(Paths, suite, ::testing::Values(Path::Pidfd, Path::ByPid), path_name)
ON_EACH_PATH(Safekill);
ON_EACH_PATH(SafekillMultipid);
ON_EACH_PATH(SafekillProcesses);
ON_EACH_PATH(Killall);
ON_EACH_PATH(CallersChildren);

TEST_P(Safekill, ProcessesThatObeyTermEndAndAreReaped) {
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

TEST_P(Safekill, ProcessIgnoringTermGetsKillAfterTheWait) {
  Procs procs;
  pid_t a = procs.fixture("ignore-term", {"zkill-stubborn"});
  wait_started({a});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(K::safekill("zkill-stubborn", false, 0.3), 1);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(took, 0.25);  // it waited out the first phase before KILL
  EXPECT_FALSE(ProcTest::exists(a));
}

TEST_P(Safekill, NeverTheCallerNorItsAncestors) {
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

TEST_P(Safekill, ImmunePidsAndOwners) {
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

TEST_P(SafekillMultipid, ZombieThatIsNotOurChildCountsAsGone) {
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

TEST_P(SafekillMultipid, RefusedSignalMeansAliveAndIsWarnedOnce) {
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

TEST_P(SafekillMultipid, GonePidsAndNonsensePids) {
  pid_t p = ProcTest::spawn_fixture("pause", {"zkill-gone"});
  ProcTest::kill_and_reap(p);
  EXPECT_EQ(K::safekill_multipid({p}, false, 0.2), 0);
  // 0 and negative pids name process groups or every process: never used.
  EXPECT_EQ(K::safekill_multipid({0, -1}, false, 0.2), 0);
  EXPECT_TRUE(ProcTest::exists(::getpid()));
}

TEST_P(SafekillProcesses, OnlyTheRecordedProcessIsSignalled) {
  // A record whose start time is the process's own names it; one with any
  // other start time names an earlier or later owner of the pid.
  struct Case {
    const char* what;
    long long start_shift;
    int result;
    bool signalled;
  } cases[] = {{"the recorded process", 0, 1, true},
               {"an earlier owner of the pid", -1, 0, false},
               {"a later owner of the pid", 1, 0, false}};
  // The escalation, and one signal sent the same way.
  for (const auto& [c, single] :
       {std::pair{cases[0], false}, {cases[1], false}, {cases[2], false}, {cases[0], true}, {cases[1], true},
        {cases[2], true}}) {
    SCOPED_TRACE(c.what);
    SCOPED_TRACE(single ? "signal_process" : "safekill_processes");
    Procs procs;
    pid_t p = procs.fixture("pause", {"zkill-recorded"});
    wait_started({p});
    auto id = K::identify(p);
    ASSERT_TRUE(id);
    id->start_time += static_cast<unsigned long long>(c.start_shift);
    if (single) {
      EXPECT_EQ(K::signal_process(*id, SIGTERM), c.result);
      if (c.signalled) {
        EXPECT_EQ(ProcTest::reap(p) & 0x7f, SIGTERM);
        continue;
      }
    } else {
      EXPECT_EQ(K::safekill_processes({*id}, false, 2), c.result);
    }
    if (c.signalled) {
      EXPECT_FALSE(ProcTest::exists(p));
    } else {
      EXPECT_EQ(::waitpid(p, nullptr, WNOHANG), 0);
      ::kill(p, SIGUSR1);
      EXPECT_EQ(ProcTest::reap(p) & 0x7f, SIGUSR1) << "the process was signalled by the killer";
    }
  }
}

constexpr uid_t kNobody = 65534;

// Clock ticks since boot, the unit of the stat start time.
unsigned long long ticks_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  const auto hz = static_cast<unsigned long long>(Zembra::Proc::ProcFs::clock_ticks());
  return static_cast<unsigned long long>(ts.tv_sec) * hz +
         static_cast<unsigned long long>(ts.tv_nsec) * hz / 1000000000ULL;
}

// Run as the first process of a pid namespace of its own.  A killer, run as
// nobody, is given two processes: root's "keeper", which refuses its
// signals and so keeps it at work until the second signal, and nobody's
// "first" process.  Once the first signal has reached the first process, the
// killer is stopped; the first process ends and its pid goes to a new
// process of nobody's; then the killer goes on.  It finds the first process
// gone, sends its second signal, and must not reach the newcomer with it.
// 0 when all held, 10-19 when the scene could not be set, 20 and up when it
// did not hold.
int reuse_while_the_killer_waits() {
  using namespace ProcTest;
  const pid_t target = 500;
  pid_t keeper = spawn_fixture("pause", {"zkill-keeper"});
  wait_ready(keeper);
  if (!set_last_pid(target - 1)) return 10;
  pid_t first = spawn_fixture_as(kNobody, "catch-term", {"zkill-reused"});
  if (first != target) return 11;
  wait_ready(first);
  auto keeper_id = K::identify(keeper), first_id = K::identify(first);
  if (!keeper_id || !first_id) return 12;

  pid_t killer = ::fork();
  if (killer == 0) {
    if (::setresgid(kNobody, kNobody, kNobody) || ::setresuid(kNobody, kNobody, kNobody)) ::_exit(99);
    // The keeper's refusals are warned about; they are expected here.
    Zembra::Carp::err_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::_exit(K::safekill_processes({*keeper_id, *first_id}, false, 10));
  }
  int code = 0;
  int status = 0;
  if (!wait_named(first, kFixtureTermedName, 30)) code = 13;
  if (!code && (::kill(killer, SIGSTOP) != 0 || ::waitpid(killer, &status, WUNTRACED) != killer ||
                !WIFSTOPPED(status)))
    code = 14;
  pid_t second = -1;
  if (!code) {
    ::kill(first, SIGKILL);
    ::waitpid(first, nullptr, 0);
    // The newcomer starts on a later clock tick than the first process.
    while (ticks_now() <= first_id->start_time + 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!set_last_pid(target - 1)) code = 15;
  }
  if (!code) {
    second = spawn_fixture_as(kNobody, "pause", {"zkill-reused"});
    if (second != target) code = 16;
  }
  if (!code) {
    wait_ready(second);
    auto second_id = K::identify(second);
    if (!second_id || second_id->start_time == first_id->start_time) code = 17;
  }
  ::kill(killer, SIGCONT);
  if (code) ::kill(killer, SIGKILL);
  status = reap(killer, 60);
  // The keeper outlived both signals: the killer answers 0.
  if (!code && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) code = 20;
  if (second > 0) {
    // Untouched by the killer, the newcomer ends by our signal.
    ::kill(second, SIGUSR1);
    status = reap(second, 10);
    if (!code && !(WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR1)) code = 21;
  }
  if (!code && ::kill(keeper, 0) != 0) code = 22;
  kill_and_reap(keeper);
  kill_and_reap(first);
  return code;
}

TEST_P(SafekillProcesses, APidReusedWhileTheKillerWaitsIsNeverSignalled) {
  EXPECT_EQ(ProcTest::in_own_pid_namespace(reuse_while_the_killer_waits), 0)
      << "10-19: the scene could not be set; 20: the killer's answer; 21: the newcomer was "
         "signalled; 22: the keeper was; 100 and up: see in_own_pid_namespace";
}

// Puts `victim` on the caller's CPU at a real-time priority, so that a
// signal that ends it has ended it before the sender makes its next call.
// The caller stays on that CPU until the object goes.
class EndsAtOnce {
 public:
  explicit EndsAtOnce(pid_t victim) {
    ::sched_getaffinity(0, sizeof saved_, &saved_);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(::sched_getcpu(), &one);
    sched_param rt{};
    rt.sched_priority = 1;
    ok_ = ::sched_setaffinity(0, sizeof one, &one) == 0 && ::sched_setaffinity(victim, sizeof one, &one) == 0 &&
          ::sched_setscheduler(victim, SCHED_FIFO, &rt) == 0;
  }
  ~EndsAtOnce() { ::sched_setaffinity(0, sizeof saved_, &saved_); }
  bool ok() const { return ok_; }

 private:
  cpu_set_t saved_;
  bool ok_ = false;
};

int threads_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return 0;
}

// The killer waits for and reaps no process that it did not start, except
// the escalating killers their own victims: a caller's other children, and
// the victims of a kill-all, stay the caller's to wait for, with their status.
TEST_P(CallersChildren, StayTheCallersToWaitFor) {
  struct Case {
    const char* entry;
    std::function<void(pid_t victim)> call;
    bool victim_stays_waitable;
  } cases[] = {
      {"killall", [](pid_t) { EXPECT_EQ(K::killall("KILL", "zkill-reap").count, 1); }, true},
      {"safekill", [](pid_t) { EXPECT_EQ(K::safekill("zkill-reap", false, 5), 1); }, false},
      {"safekill_multipid", [](pid_t v) { EXPECT_EQ(K::safekill_multipid({v}, false, 5), 1); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    Procs procs;
    // A child that has exited and waits for its parent.
    pid_t exited = procs.shell("exit 7");
    ASSERT_TRUE(ProcTest::wait_until([&] { return ProcTest::state_of(exited) == 'Z'; }));
    pid_t victim = procs.fixture("pause", {"zkill-reap"});
    wait_started({victim});
    ASSERT_EQ(threads_of(victim), 1);
    {
      EndsAtOnce at_once(victim);
      ASSERT_TRUE(at_once.ok()) << "cannot give the victim a real-time priority: " << std::strerror(errno);
      c.call(victim);
    }
    int status = -1;
    EXPECT_EQ(::waitpid(exited, &status, WNOHANG), exited) << "a child that the killer did not signal was reaped";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
    if (c.victim_stays_waitable) {
      status = ProcTest::reap(victim);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the victim's status was taken";
    }
  }
}

TEST_P(Killall, SignalsWithoutWaitingAndRefusesBadRequests) {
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
