/*
 * Checks how the ending of a forked child reaches its caller: as an exit code from ForkAsync, as
 * values or an exception from ForkSync, and through SafeRun::last_child_status() after
 * full_daemonize with keep_parent. Failures are provoked inside the children but asserted in the
 * parent, since a gtest failure recorded in a child stays in that child's copy of memory. Code
 * that is detached for good cannot be waited for here, so it reports through files in /tmp.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "data/json.h"
#include "errors/exception.h"
#include "errors/exit_request.h"
#include "saferun/child_status.h"
#include "saferun/fork_async.h"
#include "saferun/fork_sync.h"
#include "saferun/setsid.h"
#include "support/child_wait.h"

namespace Zembra {
namespace {

using Value = Data::Value;

TEST(ForkAsync, ExitCodeTellsHowTheCodeEnded) {
  struct Case {
    const char* name;
    std::function<void()> code;
    // The "error" number of a typed exception (13), 127 for a plain exception while errno is 0, or
    // the number an ExitRequest carries (7).
    int exit_code;
  } cases[] = {
      {"success", [] {}, 0},
      {"typed error", [] { throw Exception::create("IO::ReadError", {{"error", "13"}}); }, 13},
      {"plain error, errno 0", [] { errno = 0; throw std::runtime_error("x"); }, 127},
      {"exit request", [] { throw ExitRequest{7}; }, 7},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t pid = ForkAsync::do_in_child_quiet(c.code);
    std::optional<int> ended = Zembra::Test::wait_child(pid, "the forked child");
    // Stops before the dereference below when wait_child has no status to give.
    ASSERT_TRUE(ended);
    int st = *ended;
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), c.exit_code);
  }
}

TEST(ForkSync, ReturnsTheChildsValues) {
  // Taken before the fork: the lambda carries the parent's number into the child, where getpid()
  // gives another.
  pid_t parent = ::getpid();
  ForkSync f([parent] {
    return Value::Array{1, "two", Value::object({{"pid_differs", ::getpid() != parent}})};
  });
  EXPECT_EQ(f.had_error(), 0);
  EXPECT_EQ(f.CHILD_ERROR(), 0);
  ASSERT_EQ(f.return_values().size(), 3u);
  EXPECT_EQ(f.return_values()[1], Value("two"));
  EXPECT_EQ(f.return_values()[2], Value::object({{"pid_differs", true}}));

  // An empty list is a success of its own, with had_error() 0; a failed do_in_child gives an empty
  // optional instead.
  ForkSync empty([] { return Value::Array{}; });
  EXPECT_EQ(empty.had_error(), 0);
  EXPECT_TRUE(empty.return_values().empty());

  auto list = ForkSync::do_in_child([] { return Value::Array{1, 2, 3}; });
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 3u);
  EXPECT_EQ(ForkSync::do_in_child_scalar([] { return Value(42); }), Value(42));
  EXPECT_EQ(SafeRun::last_child_status(), 0);
}

TEST(ForkSync, TypedExceptionComesBackUntrustedWithItsErrno) {
  // The return type is spelled out because a lambda that only throws would be deduced as void.
  ForkSync f = ForkSync::new_quiet([]() -> Value::Array {
    throw Exception::create("IO::FileOpenError",
                            {{"path", "/nope"}, {"mode", "<"}, {"error", std::to_string(ENOENT)}});
  });
  EXPECT_EQ(f.had_error(), 1);
  EXPECT_EQ(f.error_code(), ENOENT);  // the child's exit code is the errno
  ASSERT_TRUE(f.untrusted_exception());
  const auto& ue = *f.untrusted_exception();
  EXPECT_EQ(ue.class_name(), "Zembra::Exception::IO::FileOpenError");
  EXPECT_EQ(ue.error_number(), ENOENT);
  EXPECT_EQ(ue.error_text(), "No such file or directory");
  EXPECT_EQ(ue.get("path"), "/nope");
  EXPECT_NE(ue.get_string().find("/nope"), std::string::npos);
  // For a typed exception, exception() holds its text, not an object.
  EXPECT_EQ(f.exception(), Value(ue.get_string()));
  EXPECT_FALSE(ForkSync::do_in_child([]() -> Value::Array { throw std::runtime_error("no"); }));
}

TEST(ForkSync, PlainAndStructuredFailures) {
  ForkSync plain = ForkSync::new_quiet([]() -> Value::Array { throw std::runtime_error("plain"); });
  EXPECT_EQ(plain.exception(), Value("plain"));
  EXPECT_EQ(plain.full_exception_text(), Value("plain"));
  // A thrown std::exception arrives as text only, while a thrown Value arrives as structured data
  // and leaves the text null, as the second half shows.
  EXPECT_TRUE(plain.structured_exception().is_null());
  EXPECT_FALSE(plain.untrusted_exception());

  ForkSync data = ForkSync::new_quiet(
      []() -> Value::Array { throw Value::object({{"code", 5}}); });
  EXPECT_EQ(data.structured_exception(), Value::object({{"code", 5}}));
  EXPECT_EQ(data.exception(), Value::object({{"code", 5}}));
  EXPECT_TRUE(data.full_exception_text().is_null());
}

TEST(ForkSync, ChildKilledBeforeWritingGivesTheRetrieveError) {
  // SIGKILL cannot be caught, so the child gets no chance to send a record; the parent has only
  // the wait status and its own retrieve error.
  ForkSync f([]() -> Value::Array {
    ::kill(::getpid(), SIGKILL);
    return {};
  });
  EXPECT_FALSE(f.retrieve_error().empty());
  EXPECT_EQ(f.signal_code(), SIGKILL);
  EXPECT_EQ(f.had_error(), 1);
  EXPECT_TRUE(f.return_values().empty());
  EXPECT_FALSE(ForkSync::do_in_child([]() -> Value::Array {
    ::_exit(0);  // a clean exit, but no record
  }));
}

TEST(ForkSync, ParentCallbackRunsWhileTheChildWorks) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  bool ran = false;
  // The callback must run in the parent, and before the wait for the child ends: run in a child,
  // it would set only that child's copy of ran.
  ForkSync f = ForkSync::new_with_parent_callback(
      [&] {
        ran = true;
        ASSERT_EQ(::write(fds[1], "g", 1), 1);  // the child waits for this
      },
      [&]() -> Value::Array {
        char c;
        // Blocks until the callback's byte arrives and returns the count read, 1. The child holds
        // a write end too, so without that byte it would see no end of file.
        return {static_cast<int>(::read(fds[0], &c, 1))};
      });
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_TRUE(ran);
  EXPECT_EQ(f.return_values().at(0), Value(1));
}

// The daemonising tests run the caller's side in a forked process of their
// own, since without keep_parent the caller leaves.
struct Report {
  pid_t pid, ppid, sid;
};

// Polls up to 500 times, 10 ms apart, so for about 5 s; a Report with pid 0 means that none came.
Report read_report(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(path);
    Report r{};
    if (in >> r.pid >> r.ppid >> r.sid) return r;
    ::usleep(10000);
  }
  return {};
}

TEST(Setsid, DetachedCodeRunsOnceInANewSessionItDoesNotLead) {
  const std::string path = "/tmp/setsid-report";
  const std::string count = "/tmp/setsid-count";
  ::unlink(path.c_str());
  ::unlink(count.c_str());
  pid_t caller = ::fork();
  if (caller == 0) {
    pid_t r = Sys::Setsid::full_daemonize();
    // Each process that returns from the call adds one mark, in append mode so that marks do not
    // overwrite each other. A caller that failed to leave would make it "xx".
    std::ofstream(count, std::ios::app) << "x";
    if (r == 0) {
      // The temporary stream is closed at the end of this statement, so the rename publishes a
      // complete file and the reader never sees half a report.
      std::ofstream(path + ".tmp") << ::getpid() << " " << ::getppid() << " " << ::getsid(0);
      ::rename((path + ".tmp").c_str(), path.c_str());
    }
    ::_exit(0);
  }
  std::optional<int> ended = Zembra::Test::wait_child(caller, "the forked child");
  ASSERT_TRUE(ended);
  int st = *ended;
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  Report rep = read_report(path);
  ASSERT_NE(rep.pid, 0);
  EXPECT_NE(rep.ppid, caller);
  EXPECT_NE(rep.sid, ::getsid(0));
  // A process that leads no session cannot acquire a controlling terminal by opening one.
  EXPECT_NE(rep.sid, rep.pid);
  ::usleep(100000);
  // The pause above gives a stray second process time to leave its mark.
  std::ifstream in(count);
  std::string marks;
  in >> marks;
  EXPECT_EQ(marks, "x");  // after the call, code ran in the grandchild alone
}

TEST(Setsid, KeepParentCarriesTheGrandchildsEnding) {
  struct Case {
    const char* name;
    std::function<void()> grandchild;
    bool signalled;
    // The signal number if signalled is true, otherwise the exit code.
    int value;
  } cases[] = {
      {"exit 3", [] { ::_exit(3); }, false, 3},
      {"killed", [] { ::kill(::getpid(), SIGKILL); }, true, SIGKILL},
      {"terminated", [] { ::kill(::getpid(), SIGTERM); ::pause(); }, true, SIGTERM},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t r = Sys::Setsid::full_daemonize({.keep_parent = true});
    // Only the grandchild gets 0. The _exit(99) after its action keeps it from running on into the
    // parent's assertions, and 99 matches no expected ending.
    if (r == 0) {
      c.grandchild();
      ::_exit(99);
    }
    int st = SafeRun::last_child_status();
    if (c.signalled) {
      ASSERT_TRUE(WIFSIGNALED(st)) << st;
      EXPECT_EQ(WTERMSIG(st), c.value);
      EXPECT_FALSE(WCOREDUMP(st));
    } else {
      ASSERT_TRUE(WIFEXITED(st)) << st;
      EXPECT_EQ(WEXITSTATUS(st), c.value);
    }
  }
}

TEST(Setsid, FailuresInTheMiddleProcessEndItThere) {
  struct Case {
    const char* name;
    bool fail_setsid;
    // The errno set by the failing hook, which the middle process turns into its exit code.
    int expected;
  } cases[] = {{"setsid", true, EPERM}, {"second fork", false, EAGAIN}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The hooks are shared static state that forked processes inherit, so replacing them here
    // reaches the middle process.
    auto old_setsid = Sys::Setsid::_setsid_call;
    auto old_fork = Sys::Setsid::_second_fork;
    if (c.fail_setsid)
      Sys::Setsid::_setsid_call = [] { errno = EPERM; return -1L; };
    else
      Sys::Setsid::_second_fork = [] { errno = EAGAIN; return pid_t(-1); };
    bool no_warn = ForkAsync::no_warn;
    ForkAsync::no_warn = true;
    pid_t r = Sys::Setsid::full_daemonize({.keep_parent = true});
    // 55 is neither EPERM (1) nor EAGAIN (11), so a wrong return to this point shows in the
    // status.
    if (r == 0) ::_exit(55);  // the caller's code must not run here
    ForkAsync::no_warn = no_warn;
    // Restored before the assertions, because a failing ASSERT leaves the test at once and would
    // leave the hooks replaced for later tests. The second case also needs the real setsid to get
    // as far as its fork.
    Sys::Setsid::_setsid_call = old_setsid;
    Sys::Setsid::_second_fork = old_fork;
    int st = SafeRun::last_child_status();
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), c.expected);
  }
}

}  // namespace
}  // namespace Zembra
