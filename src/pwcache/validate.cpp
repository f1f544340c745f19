#include "pwcache/validate.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "errors/errno_guard.h"
#include "logging/debug.h"
#include "pwcache/helpers.h"
#include "pwcache/pw_cache.h"
#include "pwcache/pw_disk_cache.h"

namespace Zembra::PwCache::Validate {

namespace {

constexpr size_t kRecordFields = 13;
constexpr size_t kPasswordIndex = 1;
constexpr int kNameField = 0;
constexpr int kUidField = 2;
// Debug lines are written above this level.
constexpr int kDebugLevel = 3;

bool debugging() { return Debug::debug_level() > kDebugLevel; }

bool shadow_readable() {
  return ::faccessat(AT_FDCWD, _shadow_path().c_str(), R_OK, AT_EACCESS) == 0;
}

// A time: an integer, or a text of digits.
std::optional<long long> time_of(const Value* v) {
  if (!v) return std::nullopt;
  if (v->is_integer()) {
    if (v->type() == Value::Type::UInt) return std::nullopt;
    return v->as_int() < 0 ? std::nullopt : std::optional<long long>(v->as_int());
  }
  if (v->is_string()) {
    const std::string& s = v->as_string();
    if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoll(s);
  }
  return std::nullopt;
}

std::string field_text(const Value& v, size_t index) {
  if (index == kPasswordIndex && v.is_string() && v.as_string() != kPasswordPlaceholder)
    return std::string(kDumpMaskedPassword);
  return v.to_text();
}

void unlink_quietly(const std::string& path) {
  ErrnoGuard keep;
  ::unlink(path.c_str());
}

}  // namespace

Value entry_to_value(const Cache::Entry& entry) {
  Value out = Value::object();
  out["cachetime"] = Value(entry.cachetime);
  out["hcachetime"] = Value(entry.hcachetime);
  Value contents = Value::array();
  if (entry.contents) {
    const auto fields = entry.contents->fields();
    for (size_t i = 0; i < fields.size(); ++i) contents.push_back(Value(fields[i]));
    contents[11] = Value(entry.contents->passwd_mtime);
    contents[12] = Value(entry.contents->shadow_mtime);
  }
  out["contents"] = contents;
  return out;
}

std::optional<PwRecord> record_from_value(const Value& contents) {
  if (!contents.is_array() || contents.size() != kRecordFields) return std::nullopt;
  for (const auto& f : contents.as_array())
    if (!f.is_scalar()) return std::nullopt;
  auto pw_time = time_of(&contents[11]);
  auto sh_time = time_of(&contents[12]);
  if (!pw_time || !sh_time) return std::nullopt;
  PwRecord r;
  r.name = contents[0].to_text();
  r.password = contents[1].to_text();
  r.uid = contents[2].to_text();
  r.gid = contents[3].to_text();
  r.gecos = contents[6].to_text();
  r.home = contents[7].to_text();
  r.shell = contents[8].to_text();
  r.shadow_value = contents[9].to_text();
  r.last_change = contents[10].to_text();
  r.passwd_mtime = *pw_time;
  r.shadow_mtime = *sh_time;
  if (r.name.empty() || !is_uid_form(r.uid)) return std::nullopt;
  // The stored form does not keep the password file's own field 1: a record
  // with anything from the shadow file shows the placeholder without it.
  r.has_shadow_data = r.password != kPasswordPlaceholder || r.shadow_value != "-1" || r.last_change != "-1";
  r.passwd_field = r.has_shadow_data ? std::string(kPasswordPlaceholder) : r.password;
  return r;
}

std::optional<Cache::Entry> entry_from_value(const Value& entry) {
  if (!entry.is_object()) return std::nullopt;
  const Value* contents = entry.find("contents");
  if (!contents) return std::nullopt;
  auto record = record_from_value(*contents);
  if (!record) return std::nullopt;
  auto cachetime = time_of(entry.find("cachetime"));
  auto hcachetime = time_of(entry.find("hcachetime"));
  if (!cachetime || !hcachetime) return std::nullopt;
  return Cache::Entry{*cachetime, *hcachetime, std::make_shared<const PwRecord>(std::move(*record))};
}

bool validate(const std::string& key, const Value& entry) {
  auto e = entry_from_value(entry);
  if (!e) {
    if (debugging()) Debug::log_debug(fmt::format("Password cache entry for “{}” is malformed: {}", key, dump_rec(entry)));
    return false;
  }
  return validate(key, *e);
}

bool validate(const std::string& key, const Cache::Entry& entry) {
  if (!entry.contents || entry.contents->name.empty()) return false;
  const long long pw_time = _mtime_of(_passwd_path());
  const long long sh_time = shadow_readable() ? _mtime_of(_shadow_path()) : 0;
  if (debugging()) Debug::log_debug(fmt::format("Validating “{}”: {}", key, dump_rec(entry)));

  if (entry.cachetime && entry.hcachetime && sh_time == entry.hcachetime && pw_time == entry.cachetime) {
    auto& cache = Cache::_cache();
    auto it = cache.find(key);
    if (it == cache.end() || !it->second.cachetime || it->second.cachetime != entry.cachetime ||
        it->second.hcachetime != entry.hcachetime) {
      cache[key] = entry;
      Cache::set_inited();
    }
    if (entry.contents->has_shadow_data) Cache::is_safe(false);
    if (debugging()) Debug::log_debug(fmt::format("Password cache entry for “{}” is current.", key));
    return true;
  }
  if (debugging()) {
    Debug::log_debug(fmt::format("Password cache entry for “{}” is stale: {}", key, dump_rec(entry)));
    Debug::log_debug(fmt::format("Shadow file time stored {} current {}; password file time stored {} current {}",
                                 entry.hcachetime, sh_time, entry.cachetime, pw_time));
  }
  return false;
}

void invalidate(std::string_view kind, std::string_view key) {
  int field;
  if (kind == kKindName) {
    field = kNameField;
  } else if (kind == kKindUid) {
    field = kUidField;
  } else {
    field = std::atoi(std::string(kind).c_str());
  }
  std::string clean;
  for (char c : key)
    if (c != '/') clean += c;
  const std::string lookup_key = std::to_string(field) + ":" + clean;
  Cache::remove_key(lookup_key);

  // A key that is empty or a directory's own name never names a file.
  const bool usable = !clean.empty() && clean != "." && clean != "..";
  if (field == kNameField && usable)
    unlink_quietly(Helpers::default_product_dir + "/" + std::string(kUserCacheSubdir) + "/" + clean);
  unlink_quietly(PwDiskCache::cachedir + "/" + lookup_key);
  for (auto name : kConfCacheFiles) unlink_quietly(Helpers::default_conf_dir + "/" + std::string(name));
}

std::string dump_rec(const Value& entry) {
  if (!entry.is_object()) return entry.is_array() ? std::string("ARRAY") : entry.to_text();
  std::string out;
  for (const auto& [name, value] : entry.as_object()) {
    if (!out.empty()) out += kDumpFieldSeparator;
    out += name;
    out += kDumpNameSeparator;
    if (value.is_array()) {
      const auto& items = value.as_array();
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += kDumpListSeparator;
        out += field_text(items[i], i);
      }
    } else {
      out += value.to_text();
    }
  }
  return out;
}

std::string dump_rec(const Cache::Entry& entry) { return dump_rec(entry_to_value(entry)); }

}  // namespace Zembra::PwCache::Validate
