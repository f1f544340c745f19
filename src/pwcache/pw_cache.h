// Zembra::PwCache: every account lookup of the system, in place of the C
// library's password functions.  Records come from the password file and,
// only for root's full lookups, the shadow file; they are kept in a
// per-process memory cache that is dropped as a whole when a file changes.
// With a cache attached (Helpers::init), that cache alone answers.
//
// Each lookup comes in one function per result: getpwnam gives the whole
// record, getpwnam_uid only the uid.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "pwcache/pw_record.h"

namespace Zembra::PwCache {

// Password and shadow file names inside Helpers::default_conf_dir.
inline constexpr const char* kPasswdFile = "passwd";
inline constexpr const char* kShadowFile = "shadow";
// Characters that no account name holds.
inline constexpr std::string_view kForbiddenNameChars{":\n\r\0 \t/", 7};

// Full lookups: as root, the record carries the encrypted password and the
// shadow fields.
std::optional<PwRecord> getpwnam(std::string_view name);
std::optional<PwRecord> getpwuid(std::string_view uid);
std::optional<PwRecord> getpwuid(uid_t uid);
std::optional<std::string> getpwnam_uid(std::string_view name);   // the uid
std::optional<std::string> getpwuid_name(std::string_view uid);   // the name

// Lookups that never read the shadow file and never give a password hash,
// also when the cache holds one from a full lookup.
std::optional<PwRecord> getpwnam_noshadow(std::string_view name);
std::optional<PwRecord> getpwuid_noshadow(std::string_view uid);
std::optional<PwRecord> getpwuid_noshadow(uid_t uid);
std::optional<std::string> getpwnam_noshadow_uid(std::string_view name);
std::optional<std::string> getpwuid_noshadow_name(std::string_view uid);

// The name of `uid` (default: the effective uid).
std::optional<std::string> getusername();
std::optional<std::string> getusername(std::string_view uid);
// The home directory of a uid or name (default: the effective uid),
// remembered for the life of the process.
std::optional<std::string> gethomedir();
std::optional<std::string> gethomedir(std::string_view uid_or_name);

// Fills the memory cache from the account database without password data
// (Zembra::PwCache::Build, loaded by name on first use, does the work);
// answers the number of accounts cached.
int init_passwdless_pwcache();

// True when `value` has the form of a uid (digits only).
bool is_uid_form(std::string_view value);

// Internal, exposed for tests and for the disk cache.
std::optional<PwRecord> _readpasswd(std::string_view value, int field_index,
                                    long long passwd_time = 0, long long shadow_time = 0);
std::optional<PwRecord> _readshadow(std::string_view value, int field_index,
                                    long long passwd_time = 0, long long shadow_time = 0);
std::string _passwd_path();
// The modification time of a file, 0 when it cannot be read.
long long _mtime_of(const std::string& path);
// Reads a record from the files: the shadow reader when `want_encrypted`,
// else the password-file reader; nothing for a value no field can hold.
std::optional<PwRecord> _getpwdata(std::string_view value, int field_index, long long passwd_time,
                                   long long shadow_time, bool want_encrypted);
// Stores a record in the memory cache under its name key, and under its uid
// key unless the uid is 0 and the name is not the superuser's.
void _cache_pwdata(const PwRecord& record);
std::string _shadow_path();

}  // namespace Zembra::PwCache
