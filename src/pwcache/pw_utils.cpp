#include "pwcache/pw_utils.h"

#include "errors/exception.h"
#include "pwcache/pw_cache.h"

namespace Zembra::PwUtils {

std::string normalize_to_uid(std::string_view user) {
  if (user.empty())
    throw Exception::create("MissingParameter", "A user name or uid is required.", {},
                            {{"name", "user"}});
  if (PwCache::is_uid_form(user)) return std::string(user);
  auto uid = PwCache::getpwnam_noshadow_uid(user);
  if (!uid) throw Exception::create("UserNotFound", {{"name", std::string(user)}});
  return *uid;
}

}  // namespace Zembra::PwUtils
