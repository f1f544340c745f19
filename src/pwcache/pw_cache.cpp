#include "pwcache/pw_cache.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <set>

#include "data/load_module.h"
#include "errors/exception.h"
#include "pwcache/build.h"
#include "pwcache/cache.h"
#include "pwcache/find.h"
#include "pwcache/helpers.h"
#include "pwcache/nscd_check.h"

namespace Zembra::PwCache {

std::vector<std::string> PwRecord::fields() const {
  return {name, password, uid, gid, "", "", gecos, home, shell, shadow_value, last_change,
          std::to_string(passwd_mtime), std::to_string(shadow_mtime)};
}

PwRecord PwRecord::without_shadow() const {
  if (!has_shadow_data) return *this;
  PwRecord r = *this;
  r.password = passwd_field;
  r.shadow_value = "-1";
  r.last_change = "-1";
  r.has_shadow_data = false;
  return r;
}

namespace {

// The account under which uid 0 is cached.
constexpr const char* kRootName = kSuperuserName;
// Keys answered from the memory cache without looking at the files again.
const std::set<std::string, std::less<>> kFixedKeys = {
    "0:root", "0:nobody", "0:mail", "0:zembra", "0:zembralogin", "2:0", "2:99"};

constexpr int kNameField = 0;
constexpr int kUidField = 2;

// Set by each public lookup: true only for the full (list) lookups.
bool _WANT_ENCRYPTED_PASSWORD = false;


bool valid_name(std::string_view name) {
  return !name.empty() && name.find_first_of(kForbiddenNameChars) == std::string_view::npos;
}

// A record from the password file's line fields.
std::optional<PwRecord> record_from_line(const std::vector<std::string>& f) {
  if (f.empty()) return std::nullopt;
  auto at = [&f](size_t i) { return i < f.size() ? f[i] : std::string(); };
  PwRecord r;
  r.name = at(0);
  r.password = at(1);
  r.passwd_field = r.password;
  r.uid = at(2);
  r.gid = at(3);
  r.gecos = at(4);
  r.home = at(5);
  r.shell = at(6);
  return r;
}

std::optional<PwRecord> system_record(const passwd* pw) {
  if (!pw) return std::nullopt;
  PwRecord r;
  r.name = pw->pw_name ? pw->pw_name : "";
  r.password = pw->pw_passwd ? pw->pw_passwd : "";
  r.passwd_field = r.password;
  r.uid = std::to_string(pw->pw_uid);
  r.gid = std::to_string(pw->pw_gid);
  r.gecos = pw->pw_gecos ? pw->pw_gecos : "";
  r.home = pw->pw_dir ? pw->pw_dir : "";
  r.shell = pw->pw_shell ? pw->pw_shell : "";
  return r;
}

std::optional<PwRecord> system_lookup(std::string_view value, int field_index) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* result = nullptr;
  if (field_index == kUidField) {
    uid_t uid = static_cast<uid_t>(std::strtoul(std::string(value).c_str(), nullptr, 10));
    ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &result);
  } else {
    ::getpwnam_r(std::string(value).c_str(), &pw, buf.data(), buf.size(), &result);
  }
  return system_record(result);
}

// The record lookup.  A caller that did not ask for the encrypted password
// gets a record without shadow data, whatever the cache holds.
std::optional<PwRecord> _pwfunc(std::string_view value, int field_index) {
  const std::string key = std::to_string(field_index) + ":" + std::string(value);
  const bool want_encrypted = _WANT_ENCRYPTED_PASSWORD && ::geteuid() == 0;
  auto shown = [want_encrypted](const PwRecord& r) {
    return want_encrypted ? r : r.without_shadow();
  };

  if (auto attached = Helpers::tiedto()) {
    auto r = attached->get(key);
    if (!r) return std::nullopt;
    return shown(*r);
  }

  long long pw_time = 0, sh_time = 0;
  auto& cache = Cache::_cache();
  auto it = cache.find(key);
  if (it != cache.end() && it->second.contents &&
      (it->second.contents->password != kPasswordPlaceholder || !want_encrypted)) {
    const Cache::Entry entry = it->second;
    if (kFixedKeys.count(key)) return shown(*entry.contents);
    pw_time = _mtime_of(_passwd_path());
    sh_time = want_encrypted ? _mtime_of(_shadow_path()) : 0;
    if ((want_encrypted && sh_time && sh_time != entry.hcachetime) ||
        (pw_time && pw_time != entry.cachetime)) {
      Cache::clear();
    } else {
      return shown(*entry.contents);
    }
  }
  auto record = _getpwdata(value, field_index, pw_time, sh_time, want_encrypted);
  if (record && !record->name.empty()) {
    _cache_pwdata(*record);
    return shown(*record);
  }
  return std::nullopt;
}

// The fast path of non-root processes: the system's lookup, when nothing is
// cached or attached and the name-service cache daemon answers.
bool use_system_lookup(const std::string& key) {
  return !Cache::_cache().count(key) && ::geteuid() != 0 && !Helpers::istied() &&
         NSCD::Check::nscd_is_running();
}

std::optional<PwRecord> lookup(std::string_view value, int field_index) {
  if (field_index == kUidField ? !is_uid_form(value) : !valid_name(value)) return std::nullopt;
  if (use_system_lookup(std::to_string(field_index) + ":" + std::string(value))) {
    return system_lookup(value, field_index);
  }
  return _pwfunc(value, field_index);
}

std::optional<std::string> field_of(const std::optional<PwRecord>& r, int field_index) {
  if (!r) return std::nullopt;
  return field_index == kUidField ? r->uid : r->name;
}

std::map<std::string, std::optional<std::string>>& homedir_map() {
  static std::map<std::string, std::optional<std::string>> m;
  return m;
}

}  // namespace

void _cache_pwdata(const PwRecord& record) {
  auto shared = std::make_shared<const PwRecord>(record);
  Cache::Entry e{record.passwd_mtime, record.shadow_mtime, shared};
  if (record.uid != "0" || record.name == kRootName) Cache::_cache()["2:" + record.uid] = e;
  Cache::_cache()["0:" + record.name] = e;
  Cache::set_inited();
}

std::optional<PwRecord> _getpwdata(std::string_view value, int field_index, long long pw_time,
                                   long long sh_time, bool want_encrypted) {
  if (value.find_first_of(Find::kForbiddenValueChars) != std::string_view::npos) return std::nullopt;
  return want_encrypted ? _readshadow(value, field_index, pw_time, sh_time)
                        : _readpasswd(value, field_index, pw_time, sh_time);
}

int init_passwdless_pwcache() {
  // Loaded on first use; from then on its function stands in our place.
  static int (*impl)() = nullptr;
  if (!impl) {
    LoadModule::load_module_by_name(Build::kModuleName);
    impl = &Build::init_passwdless_pwcache;
  }
  return impl();
}

bool is_uid_form(std::string_view value) {
  if (value.empty()) return false;
  for (char c : value)
    if (c < '0' || c > '9') return false;
  return true;
}

long long _mtime_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<long long>(st.st_mtime);
}

std::string _passwd_path() { return Helpers::default_conf_dir + "/" + kPasswdFile; }
std::string _shadow_path() { return Helpers::default_conf_dir + "/" + kShadowFile; }

std::optional<PwRecord> _readpasswd(std::string_view value, int field_index, long long pw_time,
                                    long long sh_time) {
  if (!pw_time) pw_time = _mtime_of(_passwd_path());
  int fd = ::open(_passwd_path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    Helpers::cluck("Failed to open the password file in “" + Helpers::default_conf_dir +
                   "”: " + errno_text(err));
    return std::nullopt;
  }
  auto fields = Find::field_with_value_in_pw_file(fd, field_index, value);
  ::close(fd);
  auto r = record_from_line(fields);
  if (!r) return std::nullopt;
  r->passwd_mtime = pw_time;
  r->shadow_mtime = sh_time ? sh_time : pw_time;
  return r;
}

std::optional<PwRecord> _readshadow(std::string_view value, int field_index, long long pw_time,
                                    long long sh_time) {
  if (!pw_time) pw_time = _mtime_of(_passwd_path());
  if (!sh_time) sh_time = _mtime_of(_shadow_path());
  auto r = _readpasswd(value, field_index, pw_time, sh_time);
  if (!r) return std::nullopt;
  int fd = ::open(_shadow_path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    Helpers::cluck("Failed to open the shadow file in “" + Helpers::default_conf_dir +
                   "”: " + errno_text(err));
  } else {
    auto f = Find::field_with_value_in_pw_file(fd, kNameField, r->name);
    ::close(fd);
    if (!f.empty()) {
      auto at = [&f](size_t i) { return i < f.size() ? f[i] : std::string(); };
      r->password = at(1);
      r->shadow_value = at(5);
      r->last_change = at(2);
      r->passwd_mtime = pw_time;
      r->shadow_mtime = sh_time;
      r->has_shadow_data = true;
      Cache::is_safe(false);
      return r;
    }
  }
  Helpers::cluck("The account “" + r->name + "” has no shadow entry in “" +
                 Helpers::default_conf_dir + "”.");
  return r;
}

std::optional<PwRecord> getpwnam(std::string_view name) {
  _WANT_ENCRYPTED_PASSWORD = true;
  return lookup(name, kNameField);
}
std::optional<PwRecord> getpwuid(std::string_view uid) {
  _WANT_ENCRYPTED_PASSWORD = true;
  return lookup(uid, kUidField);
}
std::optional<PwRecord> getpwuid(uid_t uid) { return getpwuid(std::to_string(uid)); }

std::optional<std::string> getpwnam_uid(std::string_view name) {
  _WANT_ENCRYPTED_PASSWORD = false;
  return field_of(lookup(name, kNameField), kUidField);
}
std::optional<std::string> getpwuid_name(std::string_view uid) {
  _WANT_ENCRYPTED_PASSWORD = false;
  return field_of(lookup(uid, kUidField), kNameField);
}

std::optional<PwRecord> getpwnam_noshadow(std::string_view name) {
  _WANT_ENCRYPTED_PASSWORD = false;
  return lookup(name, kNameField);
}
std::optional<PwRecord> getpwuid_noshadow(std::string_view uid) {
  _WANT_ENCRYPTED_PASSWORD = false;
  return lookup(uid, kUidField);
}
std::optional<PwRecord> getpwuid_noshadow(uid_t uid) { return getpwuid_noshadow(std::to_string(uid)); }
std::optional<std::string> getpwnam_noshadow_uid(std::string_view name) {
  return field_of(getpwnam_noshadow(name), kUidField);
}
std::optional<std::string> getpwuid_noshadow_name(std::string_view uid) {
  return field_of(getpwuid_noshadow(uid), kNameField);
}

std::optional<std::string> getusername() { return getusername(std::to_string(::geteuid())); }
std::optional<std::string> getusername(std::string_view uid) { return getpwuid_noshadow_name(uid); }

std::optional<std::string> gethomedir() { return gethomedir(std::to_string(::geteuid())); }
std::optional<std::string> gethomedir(std::string_view who) {
  auto& m = homedir_map();
  auto it = m.find(std::string(who));
  if (it != m.end()) return it->second;
  auto r = is_uid_form(who) ? getpwuid_noshadow(who) : getpwnam_noshadow(who);
  std::optional<std::string> home;
  if (r) home = r->home;
  m[std::string(who)] = home;
  return home;
}

}  // namespace Zembra::PwCache
