// Zembra::AccessIds: running code as another account, on system calls alone.
//
//   runasuser("nobody", [] { return do_the_work(); });   // in a child
//   SetUids::setuids(uid, gid, "nobody");                 // this process, for good
//
// SetUids::setuids sets every id of the process to an account's: the
// supplementary groups (the account's groups when its name is given, else
// its group alone), then the group id, then the user id, each real,
// effective and saved, so that nothing can switch back.  runasuser does
// that in a forked child and runs the code there; the caller keeps its ids.
//
// ReducedPrivileges lowers only the effective ids (the real and saved ids
// stay root's, so the process can take its full privileges back); while it
// is in force, PRIVS_REDUCED is true and the program runner starts programs
// through a child that restores full privileges, starts a new session and
// then takes all ids of the reduced account before it executes the program.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Zembra::AccessIds {

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
};

// No account's id: (uid_t)-1.
inline constexpr uid_t kNoUid = uid_t(-1);

// The uid written in decimal digits in `text`: std::nullopt when `text` is
// not all digits, kNoUid for a number beyond 4294967294 (which would
// otherwise wrap round to another account, root among them).
std::optional<uid_t> uid_in_digits(const std::string& text);

// The account of a user name, or of a uid written in decimal digits
// (0 to 4294967294).  Throws InvalidParameter for a name or uid that no
// account has, and for a number outside that range.
Account account_of(const std::string& user);

// Runs `code` in a forked child that has first taken all ids of `user`
// (SetUids::setuids); the child ends with the code's return value as its
// exit code (255 when the code or the change of ids throws; its message
// goes to standard error).  Returns the child's wait status.  Throws
// InvalidParameter for an unknown user and SystemCall when the fork fails.
int runasuser(const std::string& user, const std::function<int()>& code);

namespace SetUids {

// Sets all ids of the process to `uid` and `gid` (see above); the
// supplementary groups are the groups of `user_name` when it is given.
// Checks the outcome and throws SystemCall (name, error) when a step fails
// or an id did not change.  Returns 1.
int setuids(uid_t uid, gid_t gid, const std::string& user_name = "");

}  // namespace SetUids

namespace ReducedPrivileges {

// True while the effective ids are lowered by reduce_privileges.
inline bool PRIVS_REDUCED = false;

// Lowers the effective ids (and the supplementary groups to `gid` alone)
// while the real and saved ids stay root's.  Throws SystemCall.
void reduce_privileges(uid_t uid, gid_t gid);
// Sets the effective ids back to `uid` and `gid` (0 and 0: full
// privileges, with the supplementary groups that the process had before
// reduce_privileges).  Throws SystemCall.
void _restore_privileges(uid_t uid, gid_t gid);

}  // namespace ReducedPrivileges

}  // namespace Zembra::AccessIds
