#include "pwcache/load.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "data/json_fail_ok.h"
#include "logging/debug.h"
#include "pwcache/pw_cache.h"
#include "pwcache/validate.h"

namespace Zembra::PwCache::Load {

namespace {

// Debug lines are written above this level.
constexpr int kDebugLevel = 3;

struct Times {
  long long passwd = 0;
  long long shadow = 0;
};

// The password file's time, and as root the shadow file's (else 0).
Times current_times(bool root) {
  return {_mtime_of(_passwd_path()), root ? _mtime_of(_shadow_path()) : 0};
}

std::optional<Cache::Entry> cached(const std::string& key) {
  auto& cache = Cache::_cache();
  auto it = cache.find(key);
  if (it == cache.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::optional<Cache::Entry> load_cached(const std::string& key) {
  auto entry = cached(key);
  if (!entry) return std::nullopt;
  const Times now = current_times(::geteuid() == 0);
  if (entry->hcachetime == now.shadow && entry->cachetime == now.passwd) return entry;
  Cache::clear();
  return std::nullopt;
}

std::optional<Cache::Entry> load(const std::string& key) {
  auto colon = key.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  const std::string index_text = key.substr(0, colon);
  if (!is_uid_form(index_text) || index_text.size() > 2) return std::nullopt;
  const int field_index = std::atoi(index_text.c_str());
  const std::string value = key.substr(colon + 1);
  if (value.empty()) return std::nullopt;

  const bool root = ::geteuid() == 0;
  const Times now = current_times(root);
  if (Debug::debug_level() > kDebugLevel)
    Debug::log_debug(fmt::format("Reading the password files for “{}”", key));
  auto record = _getpwdata(value, field_index, now.passwd, now.shadow, root);
  if (record && !record->name.empty()) _cache_pwdata(*record);
  return cached(key);
}

std::optional<std::string> load_pw_cache_file(const std::string& file, const FileOptions& options) {
  uid_t owner = options.owner.value_or(0);
  long long mtime = options.mtime.value_or(0);
  if (!options.owner || !options.mtime) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    owner = st.st_uid;
    mtime = static_cast<long long>(st.st_mtime);
  }
  if (!JSON::FailOK::LoadJSONModule()) return std::nullopt;
  if (owner != 0 && !options.no_owner_check) return std::nullopt;
  if (mtime == 0) return std::nullopt;

  auto loaded = JSON::FailOK::LoadFile(file);
  if (!loaded || loaded->is_scalar()) return std::nullopt;
  const Data::Value* contents = loaded->is_array() ? &*loaded : loaded->find("contents");
  if (!contents) return std::nullopt;
  auto record = Validate::record_from_value(*contents);
  if (!record) return std::nullopt;

  _cache_pwdata(*record);
  if (options.keep_forever) {
    // The record says it never goes stale; the entries keep the times it
    // was stored with.
    auto forever = std::make_shared<PwRecord>(*record);
    forever->passwd_mtime = kForever;
    forever->shadow_mtime = kForever;
    for (const std::string& key : {"0:" + record->name, "2:" + record->uid}) {
      auto it = Cache::_cache().find(key);
      if (it != Cache::_cache().end() && it->second.contents && it->second.contents->name == record->name)
        it->second.contents = forever;
    }
  }
  if (record->has_shadow_data) Cache::is_safe(false);
  return record->name;
}

}  // namespace Zembra::PwCache::Load
