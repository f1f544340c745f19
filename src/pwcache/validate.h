// Zembra::PwCache::Validate: whether a stored password cache entry (from the
// disk cache, or from an outside caller) still belongs to the current
// password and shadow files, and if so its place in the memory cache; the
// removal of a user's entries and cache files when the user changes; and the
// JSON form of an entry.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/value.h"
#include "pwcache/cache.h"
#include "pwcache/pw_record.h"

namespace Zembra::PwCache::Validate {

using Zembra::Data::Value;

// Key kinds of invalidate: by name (field 0) and by uid (field 2).
inline constexpr std::string_view kKindName = "user";
inline constexpr std::string_view kKindUid = "uid";
// Under Helpers::default_product_dir: the users' own cache files, one per
// user name.
inline constexpr std::string_view kUserCacheSubdir = "userpwcache";
// Under Helpers::default_conf_dir: cache files built from the account files,
// stale once any account changes.
inline constexpr std::string_view kConfCacheFiles[] = {
    "passwd.cache", "passwd.nouids.cache", "passwd.uids.cache",
    "shadow.cache", "group.cache",         "homedirs.cache"};

// Separators of dump_rec.
inline constexpr std::string_view kDumpFieldSeparator = "; ";
inline constexpr std::string_view kDumpNameSeparator = "=";
inline constexpr std::string_view kDumpListSeparator = ",";
// What dump_rec shows in place of an encrypted password.
inline constexpr std::string_view kDumpMaskedPassword = "********";

// 1 when the entry's times are non-zero and equal the password file's and
// the readable shadow file's current times; the entry is then in the memory
// cache under `key`.  A process that cannot read the shadow file never
// validates an entry.
bool validate(const std::string& key, const Cache::Entry& entry);
// The same for an entry in its JSON form; a malformed one gives 0.
bool validate(const std::string& key, const Value& entry);

// Removes `key` of kind `kind` (kKindName, kKindUid, or a field number) from
// the memory cache and deletes its cache files.  Slashes in `key` are
// removed first; failed deletions are passed over.
void invalidate(std::string_view kind, std::string_view key);

// A one-line text of an entry for debug lines, keys in sorted order; an
// encrypted password is masked.  A scalar comes back as its text.
std::string dump_rec(const Value& entry);
std::string dump_rec(const Cache::Entry& entry);

// The JSON form of an entry: {cachetime, hcachetime, contents: [13 fields]}.
Value entry_to_value(const Cache::Entry& entry);
// A record from its 13 fields; nothing when the value is not a list of 13
// scalars or its times are not numbers.
std::optional<PwRecord> record_from_value(const Value& contents);
// An entry from its JSON form; nothing when it is not an object whose
// contents is a well-formed record and whose times are numbers.
std::optional<Cache::Entry> entry_from_value(const Value& entry);

}  // namespace Zembra::PwCache::Validate
