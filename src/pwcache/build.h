// Zembra::PwCache::Build: fills the memory cache of Zembra::PwCache from the
// account database in one pass, without password data, for programs that
// look up many accounts and never want a password.  Reached through
// Zembra::PwCache::init_passwdless_pwcache, which loads it by name.
#pragma once

namespace Zembra::PwCache::Build {

// The module name under which this module is loaded.
inline constexpr const char* kModuleName = "Zembra::PwCache::Build";

// Empties the memory cache and fills it with every account of the password
// file: field 1 is the placeholder, the shadow fields are -1 and both times
// are the password file's, so the shadow file is never read and the cache
// holds no password (it is marked safe).  As the lookups do, the first line
// of a name or uid answers for it, and uid 0 is cached only for the
// superuser's name.  Answers the number of accounts cached; 0 when the
// password file cannot be read (warned about with a stack trace).
int init_passwdless_pwcache();

}  // namespace Zembra::PwCache::Build
