// The password record of Zembra::PwCache: the account's fields, as the
// password file (and, for root's full lookups, the shadow file) gives them.
#pragma once

#include <string>
#include <vector>

namespace Zembra::PwCache {

// The password file's placeholder for a password kept in the shadow file.
inline constexpr const char* kPasswordPlaceholder = "x";
// The one account name that answers uid 0.
inline constexpr const char* kSuperuserName = "root";

struct PwRecord {
  std::string name;      // 0
  std::string password;  // 1: the placeholder, or the encrypted password
  std::string uid;       // 2
  std::string gid;       // 3
  // 4 and 5 are always empty.
  std::string gecos;     // 6
  std::string home;      // 7
  std::string shell;     // 8
  std::string shadow_value = "-1";  // 9: shadow field 5, or -1
  std::string last_change = "-1";   // 10: shadow field 2, or -1
  long long passwd_mtime = 0;       // 11
  long long shadow_mtime = 0;       // 12
  // Not one of the 13 fields: the password file's own field 1, kept so that
  // a record read with the shadow file can be shown without its hash.
  std::string passwd_field;
  bool has_shadow_data = false;

  // The 13 fields in their order.
  std::vector<std::string> fields() const;
  // A copy without anything read from the shadow file.
  PwRecord without_shadow() const;
};

}  // namespace Zembra::PwCache
