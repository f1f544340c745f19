#include "pwcache/pw_disk_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "data/json.h"
#include "errors/errno_guard.h"
#include "errors/exception.h"
#include "fileutils/fd.h"
#include "fileutils/write.h"
#include "logging/debug.h"
#include "pwcache/load.h"
#include "pwcache/pw_cache.h"
#include "pwcache/serializer_fail_ok.h"
#include "pwcache/validate.h"

namespace Zembra {

namespace {

using PwCache::PwRecord;

constexpr const char* kClassName = "Zembra::PwDiskCache";
constexpr std::string_view kNamePrefix = "0:";
constexpr std::string_view kUidPrefix = "2:";
// Debug lines are written above this level.
constexpr int kDebugLevel = 3;
// Temporary names tried for a new twin link.
constexpr int kLinkAttempts = 16;

bool debugging() { return Debug::debug_level() > kDebugLevel; }

void debug_line(const std::string& text) { fmt::print(stderr, "{}\n", text); }

std::shared_ptr<PwDiskCache>& secure_pwcache() {
  static std::shared_ptr<PwDiskCache> cache;
  return cache;
}

bool has_password(const std::optional<PwDiskCache::Entry>& e) {
  return e && e->contents && e->contents->password != PwCache::kPasswordPlaceholder;
}

bool same_entry(const PwDiskCache::Entry& a, const PwDiskCache::Entry& b) {
  return a.cachetime == b.cachetime && a.hcachetime == b.hcachetime && a.contents && b.contents &&
         a.contents->fields() == b.contents->fields();
}

// The record belongs under the key: its name for a name key, its uid for a
// uid key.
bool record_matches_key(const std::string& key, const PwRecord& r) {
  if (key.starts_with(kNamePrefix)) return key.substr(kNamePrefix.size()) == r.name;
  return key.substr(kUidPrefix.size()) == r.uid;
}

// The cache directory, opened, when it is safe to trust: a directory itself
// (no symbolic link), owned by root, mode 0700.  With `create` (root only)
// a missing directory is made first.  An unsafe directory is warned about
// once per process.
FileUtils::Fd open_cachedir(bool create) {
  const std::string& dir = PwDiskCache::cachedir;
  if (dir.empty() || dir[0] != '/') return {};
  const bool made = create && ::mkdir(dir.c_str(), PwDiskCache::kDirMode) == 0;
  if (create && !made && errno != EEXIST) return {};
  FileUtils::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd) {
    if (errno != ELOOP && errno != ENOTDIR) return {};
  } else if (::fstat(fd.get(), &st) == 0 && st.st_uid == 0) {
    // A directory made just now may have lost bits to the creation mask.
    if (made && (st.st_mode & 07777) != PwDiskCache::kDirMode && ::fchmod(fd.get(), PwDiskCache::kDirMode) == 0)
      st.st_mode = (st.st_mode & ~07777) | PwDiskCache::kDirMode;
    if ((st.st_mode & 07777) == PwDiskCache::kDirMode) return fd;
  }
  static bool warned = false;
  if (!warned) {
    warned = true;
    Debug::log_warn(fmt::format(
        "The password cache directory “{}” is not a directory owned by root with mode {:04o}; it is not used.", dir,
        PwDiskCache::kDirMode));
  }
  return {};
}

// Makes `twin` in `dirfd` a hard link of `key`, replacing whatever file had
// the name in one step.
bool relink_twin(int dirfd, const std::string& key, const std::string& twin) {
  for (int attempt = 0; attempt < kLinkAttempts; ++attempt) {
    const std::string tmp = FileUtils::Write::_tmp_path_for(twin);
    if (::linkat(dirfd, key.c_str(), dirfd, tmp.c_str(), 0) != 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    const bool ok = ::renameat(dirfd, tmp.c_str(), dirfd, twin.c_str()) == 0;
    // A rename onto a link of the same file leaves the old name in place.
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return ok;
  }
  return false;
}

}  // namespace

PwDiskCache::PwDiskCache(Data::Value options) : options_(std::move(options)) {}

std::optional<std::string> PwDiskCache::_clean_key(std::string_view key) {
  std::string clean;
  for (char c : key)
    if (kDeletedKeyChars.find(c) == std::string_view::npos) clean += c;
  if (clean.starts_with(kNamePrefix)) {
    const std::string_view name = std::string_view(clean).substr(kNamePrefix.size());
    if (name.empty() || name.find_first_of(PwCache::kForbiddenNameChars) != std::string_view::npos) return {};
    return clean;
  }
  if (clean.starts_with(kUidPrefix) && PwCache::is_uid_form(std::string_view(clean).substr(kUidPrefix.size())))
    return clean;
  return {};
}

std::string PwDiskCache::_twin_key(const std::string& key, const PwRecord& record) {
  if (key.starts_with(kNamePrefix)) return std::string(kUidPrefix) + record.uid;
  return std::string(kNamePrefix) + record.name;
}

bool PwDiskCache::STORE(std::string_view given_key, const Entry& entry) {
  ErrnoGuard keep;
  if (::geteuid() != 0) return false;
  auto key = _clean_key(given_key);
  if (debugging()) debug_line(fmt::format("{}: storing “{}”", kClassName, key.value_or(std::string(given_key))));
  if (!key || !entry.contents || entry.contents->name.empty()) return false;
  const PwRecord& record = *entry.contents;
  if (record.uid == "0" && record.name != PwCache::kSuperuserName) return false;
  if (!PwCache::is_uid_form(record.uid) || !record_matches_key(*key, record)) return false;
  const std::string twin = _twin_key(*key, record);
  if (!_clean_key(twin)) return false;

  Data::Value data = PwCache::Validate::entry_to_value(entry);
  data["VERSION"] = Data::Value(std::string(VERSION));
  const std::string text = JSON::Dump(data);

  auto dir = open_cachedir(true);
  if (!dir) return false;
  // Something other than a plain file under the key is never written
  // through: a symbolic link is removed, anything else stays and fails.
  struct stat st {};
  if (::fstatat(dir.get(), key->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    if (!S_ISLNK(st.st_mode) || ::unlinkat(dir.get(), key->c_str(), 0) != 0) return false;
  }
  // The path goes through the opened directory, so the write lands in the
  // directory that was checked even if its name is moved meanwhile.
  const std::string path = fmt::format("/proc/self/fd/{}/{}", dir.get(), *key);
  try {
    FileUtils::Write::overwrite(path, text, kFileMode);
  } catch (const std::exception&) {
    return false;
  }

  struct stat key_st {}, twin_st {};
  if (::fstatat(dir.get(), key->c_str(), &key_st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (::fstatat(dir.get(), twin.c_str(), &twin_st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(twin_st.st_mode) &&
      twin_st.st_ino == key_st.st_ino && twin_st.st_dev == key_st.st_dev && key_st.st_nlink >= 2)
    return true;
  return relink_twin(dir.get(), *key, twin);
}

std::optional<PwDiskCache::Entry> PwDiskCache::_read_pwdisk_cache(std::string_view given_key) {
  ErrnoGuard keep;
  auto key = _clean_key(given_key);
  if (!key) return std::nullopt;
  auto dir = open_cachedir(false);
  if (!dir) return std::nullopt;
  FileUtils::Fd fd(::openat(dir.get(), key->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0)
    return std::nullopt;
  auto data = AdminBin::Serializer::FailOK::LoadFile(fd.get(), cachedir + "/" + *key);
  if (!data || !data->is_object()) return std::nullopt;
  const Data::Value* version = data->find("VERSION");
  if (!version || !version->is_string() || version->as_string() != VERSION) return std::nullopt;
  auto entry = PwCache::Validate::entry_from_value(*data);
  if (!entry || !record_matches_key(*key, *entry->contents)) return std::nullopt;
  if (!PwCache::Validate::validate(*key, *entry)) return std::nullopt;
  if (debugging()) debug_line(fmt::format("{}: “{}” read from the disk", kClassName, *key));
  return entry;
}

std::optional<PwDiskCache::Entry> PwDiskCache::FETCH(std::string_view given_key) {
  auto key = _clean_key(given_key);
  if (!key) return std::nullopt;
  auto entry = PwCache::Load::load_cached(*key);
  if (has_password(entry)) return entry;
  auto from_disk = _read_pwdisk_cache(*key);
  if (has_password(from_disk)) {
    PwCache::_cache_pwdata(*from_disk->contents);
    return from_disk;
  }
  if (debugging()) debug_line(fmt::format("{}: reading the account files", kClassName));
  entry = PwCache::Load::load(*key);
  // A record without a password (an account with no shadow line) is never a
  // hit; its file is rewritten only when the record changed.
  if (entry && !(from_disk && same_entry(*from_disk, *entry))) STORE(*key, *entry);
  return entry;
}

bool PwDiskCache::EXISTS(std::string_view given_key) {
  ErrnoGuard keep;
  auto key = _clean_key(given_key);
  if (!key) return false;
  struct stat st {};
  return ::lstat((cachedir + "/" + *key).c_str(), &st) == 0;
}

std::optional<PwCache::PwRecord> PwDiskCache::get(const std::string& key) {
  auto entry = FETCH(key);
  if (!entry || !entry->contents) return std::nullopt;
  return *entry->contents;
}

void PwDiskCache::enable() {
  std::shared_ptr<PwDiskCache> cache;
  try {
    cache = std::make_shared<PwDiskCache>();
  } catch (const std::exception&) {
    throw Exception::create_base_raw(std::string(kEnableFailedMessage));
  }
  secure_pwcache() = cache;
  PwCache::Helpers::init(cache, true);
}

void PwDiskCache::disable() {
  secure_pwcache().reset();
  PwCache::Helpers::deinit();
}

std::shared_ptr<PwDiskCache> PwDiskCache::SECURE_PWCACHE() { return secure_pwcache(); }

}  // namespace Zembra
