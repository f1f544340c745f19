#include "pwcache/cache.h"

namespace Zembra::PwCache::Cache {

namespace {
struct State {
  Map cache;
  std::map<std::string, std::string> homedir_cache;
  bool inited = false;
  bool safe = true;
};
State& state() {
  static State s;
  return s;
}
}  // namespace

Map& _cache() { return state().cache; }
bool pwcache_inited() { return state().inited; }
void set_inited() { state().inited = true; }

void clear() {
  state().cache.clear();
  state().homedir_cache.clear();
  state().inited = false;
}

std::optional<Entry> remove_key(const std::string& key) {
  auto it = state().cache.find(key);
  if (it == state().cache.end()) return std::nullopt;
  Entry e = it->second;
  state().cache.erase(it);
  return e;
}

void replace(const Map& map) { state().cache = map; }

bool is_safe(std::optional<bool> value) {
  if (value) state().safe = *value;
  return state().safe;
}

void pwmksafecache() {
  if (state().safe) return;
  // Keys that share one record keep sharing its safe copy.
  std::map<const PwRecord*, std::shared_ptr<const PwRecord>> done;
  for (auto& [key, entry] : state().cache) {
    if (!entry.contents) continue;
    auto& copy = done[entry.contents.get()];
    if (!copy) {
      auto r = std::make_shared<PwRecord>(*entry.contents);
      r->password = std::string(kPasswordPlaceholder);
      copy = r;
    }
    entry.contents = copy;
  }
  state().safe = true;
}

}  // namespace Zembra::PwCache::Cache
