// Zembra::PwCache::Load: a password cache entry by lookup key ("0:NAME" or
// "2:UID"), from the memory cache while it is current, else read from the
// password files; and a record loaded from a JSON cache file.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "pwcache/cache.h"

namespace Zembra::PwCache::Load {

// The largest signed 32-bit number: the times of a record kept forever.
inline constexpr long long kForever = 2147483647;

// The memory cache's entry under `key` when its times equal the current
// password file's and (as root) the shadow file's; a stale entry clears the
// whole memory cache.  A process that is not root thus gets a hit only for
// entries whose shadow time is 0.
std::optional<Cache::Entry> load_cached(const std::string& key);

// Reads the record of `key` from the password files (with the shadow file
// as root), stores it in the memory cache and gives the memory cache's entry
// under `key`; nothing when the files do not hold it (or for "2:0" when the
// account with uid 0 is not the superuser).
std::optional<Cache::Entry> load(const std::string& key);

struct FileOptions {
  std::optional<uid_t> owner{};        // with `mtime`; both taken from the file when either is missing
  std::optional<long long> mtime{};
  bool no_owner_check = false;         // accept a file that root does not own
  bool keep_forever = false;           // the record's times become kForever
};

// Loads a record from a JSON cache file (the record list itself, or an
// object holding it under "contents") into the memory cache; gives the
// record's account name, or nothing.
std::optional<std::string> load_pw_cache_file(const std::string& file, const FileOptions& options = {});

}  // namespace Zembra::PwCache::Load
