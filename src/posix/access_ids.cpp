/*
 * Looks up accounts and switches the process to their ids, either for good or for a while.
 * runasuser resolves the account, forks, and has the child take the ids through setuids before it
 * runs the callback, while the parent waits. reduce_privileges and _restore_privileges work in
 * place and share g_saved_groups and PRIVS_REDUCED, so a return to full privileges relies on the
 * group list that an earlier reduction stored.
 */
#include "posix/access_ids.h"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <vector>

#include "errors/errno_guard.h"
#include "errors/exception.h"

namespace Zembra::AccessIds {

namespace {

[[noreturn]] void system_call_failed(const char* name, int err) {
  throw Exception::create("SystemCall", "The system call “[_1]” failed because of an error: [_2]",
                          {name, errno_text(err)}, {{"name", name}, {"error", std::to_string(err)}});
}

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The highest uid an account can have.
constexpr unsigned long long kMaxUid = 4294967294ULL;

// The groups of the process before reduce_privileges lowered them.
std::vector<gid_t> g_saved_groups;

}  // namespace

std::optional<uid_t> uid_in_digits(const std::string& text) {
  if (!all_digits(text)) return std::nullopt;
  unsigned long long uid = 0;
  for (char c : text) {
    // The limit is tested after each digit, so uid is at most 4294967294 before the next
    // multiplication and a long text cannot overflow the 64-bit value. For "4294967296" the last
    // step gives 429496729 * 10 + 6, which is over the limit, so kNoUid is returned.
    uid = uid * 10 + unsigned(c - '0');
    if (uid > kMaxUid) return kNoUid;
  }
  return uid_t(uid);
}

Account account_of(const std::string& user) {
  ErrnoGuard keep;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc;
  if (std::optional<uid_t> uid = uid_in_digits(user)) {
    if (*uid == kNoUid)
      throw Exception::create("InvalidParameter", "The user “[_1]” does not exist.", {user}, {{"value", user}});
    rc = ::getpwuid_r(*uid, &pw, buf.data(), buf.size(), &found);
  } else {
    rc = ::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found);
  }
  if (rc != 0 || !found)
    throw Exception::create("InvalidParameter", "The user “[_1]” does not exist.", {user}, {{"value", user}});
  // pw_name points into buf, which ends with this function, so the name is copied into the
  // Account's own string.
  return Account{found->pw_uid, found->pw_gid, found->pw_name};
}

int runasuser(const std::string& user, const std::function<int()>& code) {
  Account account = account_of(user);
  // Output still buffered in stdio would be duplicated by fork and written by both processes.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) system_call_failed("fork", errno);
  if (pid == 0) {
    int rc = 255;
    try {
      SetUids::setuids(account.uid, account.gid, account.name);
      rc = code();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "The code run as %s failed.\n", user.c_str());
    }
    // _exit skips the inherited atexit handlers and static destructors, but also the stdio flush,
    // so that is done by hand.
    std::fflush(nullptr);
    ::_exit(rc & 0xff);
  }
  ErrnoGuard keep;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) system_call_failed("waitpid", errno);
  }
  // This is the raw wait status: a child that exits with 3 yields 768, and WEXITSTATUS gets the 3
  // back.
  return status;
}

namespace SetUids {

int setuids(uid_t uid, gid_t gid, const std::string& user_name) {
  ErrnoGuard keep;
  if (!user_name.empty()) {
    if (::initgroups(user_name.c_str(), gid) != 0) system_call_failed("initgroups", errno);
  } else if (::setgroups(1, &gid) != 0) {
    system_call_failed("setgroups", errno);
  }
  // The groups and the gid go before the uid, because a process that has given up root may no
  // longer change them.
  if (::setresgid(gid, gid, gid) != 0) system_call_failed("setresgid", errno);
  if (::setresuid(uid, uid, uid) != 0) system_call_failed("setresuid", errno);
  uid_t ru, eu, su;
  gid_t rg, eg, sg;
  if (::getresuid(&ru, &eu, &su) != 0 || ::getresgid(&rg, &eg, &sg) != 0) system_call_failed("getresuid", errno);
  if (ru != uid || eu != uid || su != uid || rg != gid || eg != gid || sg != gid)
    system_call_failed("setresuid", EPERM);
  // No way back to the superuser once another account was taken.
  if (uid != 0 && ::setuid(0) == 0) system_call_failed("setuid", EPERM);
  return 1;
}

}  // namespace SetUids

namespace ReducedPrivileges {

void reduce_privileges(uid_t uid, gid_t gid) {
  ErrnoGuard keep;
  int n = ::getgroups(0, nullptr);
  if (n < 0) system_call_failed("getgroups", errno);
  // The spare slot keeps the size above 0 for a process without supplementary groups; with size 0
  // getgroups only reports the count.
  std::vector<gid_t> groups(size_t(n) + 1);
  n = ::getgroups(int(groups.size()), groups.data());
  if (n < 0) system_call_failed("getgroups", errno);
  groups.resize(size_t(n));
  if (::setgroups(1, &gid) != 0) system_call_failed("setgroups", errno);
  if (::setresgid(gid_t(-1), gid, gid_t(-1)) != 0) system_call_failed("setresgid", errno);
  if (::setresuid(uid_t(-1), uid, uid_t(-1)) != 0) system_call_failed("setresuid", errno);
  // The list and the flag change only after the three calls above succeeded. Each call replaces
  // the list with the groups held on entry.
  g_saved_groups = std::move(groups);
  PRIVS_REDUCED = true;
}

void _restore_privileges(uid_t uid, gid_t gid) {
  ErrnoGuard keep;
  // The effective uid first: only the superuser may change the rest.
  if (::setresuid(uid_t(-1), 0, uid_t(-1)) != 0) system_call_failed("setresuid", errno);
  if (uid == 0 && gid == 0) {
    if (::setgroups(g_saved_groups.size(), g_saved_groups.data()) != 0) system_call_failed("setgroups", errno);
  } else if (::setgroups(1, &gid) != 0) {
    system_call_failed("setgroups", errno);
  }
  if (::setresgid(gid_t(-1), gid, gid_t(-1)) != 0) system_call_failed("setresgid", errno);
  // The uid is lowered last, as the group calls above need root. For uid 0 the first step already
  // did the work.
  if (uid != 0 && ::setresuid(uid_t(-1), uid, uid_t(-1)) != 0) system_call_failed("setresuid", errno);
  PRIVS_REDUCED = uid != 0;
}

}  // namespace ReducedPrivileges

}  // namespace Zembra::AccessIds
