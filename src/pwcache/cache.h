// Zembra::PwCache::Cache: the per-process memory cache of password records,
// keyed "FIELD:VALUE" ("0:root" by name, "2:99" by uid).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "pwcache/pw_record.h"

namespace Zembra::PwCache::Cache {

struct Entry {
  long long cachetime = 0;   // record field 11
  long long hcachetime = 0;  // record field 12
  std::shared_ptr<const PwRecord> contents;
};
using Map = std::map<std::string, Entry>;

// The cache itself (for the lookups of Zembra::PwCache).
Map& _cache();
bool pwcache_inited();
void set_inited();

// Empties the cache and the home-directory map; marks it not initialised.
void clear();
// Removes one entry and returns it.
std::optional<Entry> remove_key(const std::string& key);
// The cache becomes a copy of `map`.
void replace(const Map& map);
// Sets the safe flag when a value is given; returns it.  Safe means that no
// cached record holds an encrypted password.
bool is_safe(std::optional<bool> value = std::nullopt);
// When not safe: every cached record loses its encrypted password.
void pwmksafecache();

}  // namespace Zembra::PwCache::Cache
