// Running code as another account, with the real unprivileged account
// nobody of the throwaway root.
#include "posix/access_ids.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "errors/exception.h"
#include "saferun/object.h"
#include "svcbounce/svcbounce.h"
#include "support/sandbox_check.h"
#include "support/child_wait.h"

namespace {

namespace A = Zembra::AccessIds;

struct Nobody {
  uid_t uid;
  gid_t gid;
};

Nobody nobody() {
  passwd* pw = ::getpwnam("nobody");
  if (!pw) return {uid_t(-1), gid_t(-1)};
  return {pw->pw_uid, pw->pw_gid};
}

// The account nobody, made in the throwaway root's /etc where its image
// has none: uid 65534 with the group of gid 65534 ("nogroup", made too
// when missing).  An empty answer, or what stood in the way.
std::string make_nobody() {
  if (!Zembra::Test::in_sandbox()) return "this is not the throwaway root, whose /etc the tests may change";
  if (!::getgrgid(65534)) {
    std::ofstream group("/etc/group", std::ios::app);
    group << "nogroup:x:65534:\n";
    if (!group.flush()) return "cannot add the group nogroup (gid 65534) to /etc/group";
  }
  std::ofstream passwd("/etc/passwd", std::ios::app);
  passwd << "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n";
  if (!passwd.flush()) return "cannot add the account nobody to /etc/passwd";
  return "";
}

// Exit codes of the checks made in a child.
enum : int { kOk = 0, kWrongUids = 10, kWrongGids, kWrongGroups, kCameBack, kReadShadow, kThrew, kWrongOutput };

// Every id of this process is the account's, and none leads back to root.
int check_all_ids_are(uid_t uid, gid_t gid) {
  uid_t ru, eu, su;
  gid_t rg, eg, sg;
  ::getresuid(&ru, &eu, &su);
  ::getresgid(&rg, &eg, &sg);
  if (ru != uid || eu != uid || su != uid) return kWrongUids;
  if (rg != gid || eg != gid || sg != gid) return kWrongGids;
  gid_t groups[64];
  int n = ::getgroups(64, groups);
  for (int i = 0; i < n; ++i)
    if (groups[i] == 0) return kWrongGroups;
  if (::setuid(0) == 0 || ::seteuid(0) == 0) return kCameBack;
  if (::open("/etc/shadow", O_RDONLY) >= 0) return kReadShadow;
  return kOk;
}

// Runs `body` in a forked child; its exit code.
int in_child(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int rc = kThrew;
    try {
      rc = body();
    } catch (...) {
    }
    ::_exit(rc);
  }
  std::optional<int> ended = Zembra::Test::wait_child(pid, "the child that ran the code");
  if (!ended) return -1;
  int st = *ended;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

class AccessIdsTest : public testing::Test {
 protected:
  void SetUp() override {
    who_ = nobody();
    if (who_.uid == uid_t(-1)) {
      const std::string why = make_nobody();
      ASSERT_EQ(why, "") << "these tests need the account nobody, which is missing";
      who_ = nobody();
      ASSERT_NE(who_.uid, uid_t(-1)) << "the account nobody is still missing after it was added to /etc/passwd";
    }
    ASSERT_EQ(::geteuid(), 0u);
  }
  Nobody who_{};
};

TEST_F(AccessIdsTest, SetuidsTakesEveryIdOfTheAccount) {
  Nobody n = who_;
  EXPECT_EQ(in_child([n] {
              Zembra::SvcBounce::setuids(n.uid, n.gid, "nobody");  // the forwarder
              return check_all_ids_are(n.uid, n.gid);
            }),
            kOk);
  // Without a name the groups are the account's group alone.
  EXPECT_EQ(in_child([n] {
              A::SetUids::setuids(n.uid, n.gid);
              gid_t groups[8];
              int k = ::getgroups(8, groups);
              if (k != 1 || groups[0] != n.gid) return int(kWrongGroups);
              return check_all_ids_are(n.uid, n.gid);
            }),
            kOk);
}

TEST_F(AccessIdsTest, RunasuserRunsTheCodeInAChildAsTheAccount) {
  Nobody n = who_;
  for (const std::string& user : std::vector<std::string>{"nobody", std::to_string(n.uid)}) {
    SCOPED_TRACE(user);
    int st = Zembra::SvcBounce::runasuser(user, [n] { return check_all_ids_are(n.uid, n.gid) == kOk ? 7 : 1; });
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 7);
  }
  // The caller keeps its own ids.
  EXPECT_EQ(::getuid(), 0u);
  EXPECT_EQ(::geteuid(), 0u);
  // Code that throws ends its child with 255.
  int st = A::runasuser("nobody", []() -> int { throw std::runtime_error("fails as nobody"); });
  EXPECT_EQ(WEXITSTATUS(st), 255);
  // An account that does not exist: nothing runs.
  bool ran = false;
  EXPECT_THROW(A::runasuser("no-such-account-here", [&] { return ran = true, 0; }), Zembra::Exception);
  EXPECT_FALSE(ran);
}

// A process with reduced privileges starts a program that has all ids of
// the reduced account (not only the effective ones) and a session of its own.
TEST_F(AccessIdsTest, TheRunnerUnderReducedPrivilegesGivesTheProgramEveryIdOfTheAccount) {
  Nobody n = who_;
  EXPECT_EQ(in_child([n] {
              A::ReducedPrivileges::reduce_privileges(n.uid, n.gid);
              if (::geteuid() != n.uid || ::getuid() != 0) return int(kWrongUids);
              Zembra::SafeRun::Options o;
              o.program = "/bin/cat";
              o.args = {"/proc/self/status", "/proc/self/stat"};
              Zembra::SafeRun::Object run(o);
              A::ReducedPrivileges::_restore_privileges(0, 0);
              if (::geteuid() != 0 || A::ReducedPrivileges::PRIVS_REDUCED) return int(kCameBack);
              std::string out = run.stdout();
              const std::string u = std::to_string(n.uid), g = std::to_string(n.gid);
              if (out.find("\nUid:\t" + u + "\t" + u + "\t" + u + "\t" + u + "\n") == std::string::npos)
                return int(kWrongUids);
              if (out.find("\nGid:\t" + g + "\t" + g + "\t" + g + "\t" + g + "\n") == std::string::npos)
                return int(kWrongGids);
              if (out.find("\nGroups:\t" + g + " \n") == std::string::npos) return int(kWrongGroups);
              // /proc/self/stat: pid (comm) state ppid pgrp session ...
              std::istringstream stat(out.substr(out.rfind('\n', out.size() - 2) + 1));
              std::string pid, comm, state, ppid, pgrp, session;
              stat >> pid >> comm >> state >> ppid >> pgrp >> session;
              return session == pid ? int(kOk) : int(kWrongOutput);
            }),
            kOk);
}

// A uid is a number from 0 to 4294967294; a longer or larger number names
// no account (it must not wrap round to root's uid 0).
TEST(AccountOf, UidsOutsideTheRangeNameNoAccount) {
  EXPECT_EQ(A::account_of("0").uid, 0u);
  EXPECT_EQ(A::account_of("root").uid, 0u);
  EXPECT_EQ(A::account_of("00000000000000000000").uid, 0u);  // still the number 0
  for (const char* text : {"4294967296", "4294967295", "8589934592", "18446744073709551616",
                           "99999999999999999999999999"}) {
    SCOPED_TRACE(text);
    try {
      auto a = A::account_of(text);
      ADD_FAILURE() << "the account " << a.name << " (uid " << a.uid << ")";
    } catch (const Zembra::Exception& e) {
      EXPECT_TRUE(e.isa("Zembra::Exception::InvalidParameter")) << e.to_string();
    }
  }
  // runasuser refuses such a number before anything runs.
  EXPECT_THROW(A::runasuser("4294967296", [] { return 0; }), Zembra::Exception);
}

}  // namespace
