#include "config/zq_conf_guard_core.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/string_func.h"
#include "config/config_files.h"
#include "config/load_config.h"
#include "data/json.h"
#include "errors/carp.h"
#include "errors/exception.h"
#include "fileutils/flock.h"
#include "fileutils/read_fast.h"
#include "fileutils/write.h"
#include "logging/debug.h"

namespace Zembra::Config {

namespace {

constexpr const char* kMissingKey = "The server configuration file “{}” has no value for “{}”.";
constexpr const char* kMissingFile = "The server configuration file “{}” did not exist; it was created empty.";
constexpr const char* kMissingFileNotCreated = "The server configuration file “{}” does not exist and could not be created.";
constexpr const char* kReadOnly =
    "The server configuration file “{}” cannot be opened for update ({}); the change of “{}” is not saved.";
constexpr const char* kNotLocked = "The server configuration file “{}” is not open for update; the change of “{}” is not saved.";
constexpr const char* kBadValue = "The value of “{}” in the server configuration must be a single line.";
constexpr const char* kBadKey =
    "The key “{}” is refused: a key of the server configuration holds no line break, “=”, NUL or other "
    "control character.";
constexpr const char* kNotReadBack =
    "The server configuration is not saved: “{}” would not read back as “{}” from the file.";
constexpr const char* kReplacedNotLocked =
    "The server configuration file “{}” was replaced since it was read, and the new file could not be "
    "opened and locked: {}";
constexpr const char* kReopenFailed = "The new server configuration file “{}” could not be opened and locked: {}";
constexpr const char* kChangedSinceRead =
    "The server configuration file “{}” changed since it was read; its cache is not written.";

bool single_line(const std::string& v) {
  return v.find('\n') == std::string::npos && v.find('\0') == std::string::npos;
}

// A key never holds "=" or a control character: a line break in it would
// write a second entry.
bool acceptable_key(const std::string& k) {
  for (unsigned char c : k)
    if (c < 0x20 || c == 0x7f || c == '=') return false;
  return true;
}

// The key as it can be shown in a message, control characters escaped.
std::string shown_key(const std::string& k) {
  std::string out;
  for (unsigned char c : k) {
    if (c == '\n')
      out += "\\n";
    else if (c < 0x20 || c == 0x7f)
      out += fmt::format("\\x{:02x}", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

// The key a line sets for the reader, if any.
std::optional<std::string> key_of_line(const std::string& line) {
  ConfigMap one;
  LoadConfig::parse_config_text(line, one);
  if (one.size() != 1) return std::nullopt;
  return one.begin()->first;
}

// The file's text with the changed entries replaced and new ones appended.
// A key given on several lines is read from its last one: that line takes
// the new value and the earlier ones go, so one line holds the key, where
// the reader finds it.
std::string merged_text(std::string_view text, const ConfigMap& changes) {
  const std::vector<std::string> lines = StringFunc::split_lines(text);
  std::map<std::string, size_t> last;
  for (size_t i = 0; i < lines.size(); ++i)
    if (auto key = key_of_line(lines[i]); key && changes.count(*key)) last[*key] = i;
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    auto key = key_of_line(lines[i]);
    if (key && changes.count(*key)) {
      if (last[*key] != i) continue;
      out += *key + "=" + changes.at(*key) + "\n";
    } else {
      out += lines[i] + "\n";
    }
  }
  for (const auto& [k, v] : changes)
    if (!last.count(k)) out += k + "=" + v + "\n";
  return out;
}

// Whether the guard's held file is still the one at its path; a file
// replaced by rename meanwhile is another inode.  A path that is gone
// counts as the held file (the save puts it back).
bool holds_the_named_file(const ZqConfGuard& g) {
  struct stat held {}, named {};
  if (::fstat(g.fh(), &held) != 0) return false;
  if (::stat(g.config_file().c_str(), &named) != 0) return errno == ENOENT;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

void ZqConfGuard::CORE::set(ZqConfGuard& g, const std::string& key, const std::string& value) {
  if (!g.data_) g.data_ = std::make_shared<ConfigMap>();
  (*g.data_)[key] = value;
  g.changes_[key] = value;
  g.modified_ = true;
}

std::vector<std::string> ZqConfGuard::CORE::find_missing_keys(ZqConfGuard& g) {
  std::vector<std::string> missing;
  for (const auto& k : REQUIRED_KEYS)
    if (!g.data_ || !g.data_->count(k)) missing.push_back(k);
  return missing;
}

bool ZqConfGuard::CORE::validate_keys(ZqConfGuard& g) {
  bool ok = true;
  if (!g.data_) return ok;
  for (const auto& [k, v] : *g.data_) {
    if (!single_line(v)) {
      Debug::log_warn(fmt::format(kBadValue, k));
      ok = false;
    }
  }
  return ok;
}

bool ZqConfGuard::CORE::notify_and_save_if_changed(ZqConfGuard& g) {
  if (g.is_missing_) notify_missing_file(g);
  log_missing_values(g);
  if (!g.modified_) return false;
  return save(g);
}

void ZqConfGuard::CORE::log_missing_values(ZqConfGuard& g) {
  for (const auto& k : find_missing_keys(g)) Debug::log_warn(fmt::format(kMissingKey, g.config_file_, k));
}

void ZqConfGuard::CORE::notify_missing_file(ZqConfGuard& g) {
  const bool exists = ::access(g.config_file_.c_str(), F_OK) == 0;
  Debug::log_warn(exists ? fmt::format(kMissingFile, g.config_file_)
                         : fmt::format(kMissingFileNotCreated, g.config_file_));
}

bool ZqConfGuard::CORE::save(ZqConfGuard& g) {
  if (!g.modified_) return true;
  if (!g.read_only_reason_.empty()) {
    for (const auto& [k, v] : g.changes_)
      Debug::log_warn(fmt::format(kReadOnly, g.config_file_, g.read_only_reason_, k));
    return false;
  }
  if (!g.rw_ || !g.lock_ || !g.fh_) {
    for (const auto& [k, v] : g.changes_) Debug::log_warn(fmt::format(kNotLocked, g.config_file_, k));
    return false;
  }
  for (const auto& [k, v] : g.changes_) {
    if (!acceptable_key(k)) {
      Debug::log_warn(fmt::format(kBadKey, shown_key(k)));
      return false;
    }
    if (!single_line(v)) {
      Debug::log_warn(fmt::format(kBadValue, k));
      return false;
    }
  }
  // A writer that replaced the file by rename while we held it (an editor,
  // sed -i) made a new configuration: the changes go into that one, opened
  // and locked now, not into the old file we hold.
  if (!holds_the_named_file(g)) {
    ConfigMap ignored;
    LoadConfig::Result current = LoadConfig::loadConfig(
        g.config_file_, ignored, {.lock = true, .keep_handle = true, .rw = true, .ignore_garbage = true});
    if (!current.fh || !current.lock) {
      Debug::log_warn(fmt::format(kReplacedNotLocked, g.config_file_,
                                  current.error.empty() ? errno_text(EWOULDBLOCK) : current.error));
      return false;
    }
    g.lock_ = std::move(current.lock);
    g.fh_ = std::move(current.fh);
  }
  // The file as it is now (under our lock), with only the changed lines rewritten.
  std::string text;
  if (::lseek(g.fh_.get(), 0, SEEK_SET) != 0) return false;
  LoadFile::ReadFast::read_all_fast(g.fh_.get(), text);
  struct stat st {};
  if (::fstat(g.fh_.get(), &st) != 0) return false;
  // The new file replaces the old one by rename.  It is opened for update
  // and locked by us before it takes the name, so the guard goes on
  // reading and locking the file that is the configuration now, and no
  // other process can take the configuration's lock in between.
  FileUtils::Fd new_fh;
  std::optional<FileUtils::Flock> new_lock;
  FileUtils::Write::Options opts;
  opts.permissions = st.st_mode & 07777;
  opts.before_installation = [&](int fd) {
    (void)!::fchown(fd, st.st_uid, st.st_gid);
    FileUtils::Fd rw(::open(fmt::format("/proc/self/fd/{}", fd).c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY));
    if (!rw) throw std::runtime_error(fmt::format(kReopenFailed, g.config_file_, errno_text(errno)));
    FileUtils::Fd lock_fd(::fcntl(rw.get(), F_DUPFD_CLOEXEC, 3));
    if (!lock_fd) throw std::runtime_error(fmt::format(kReopenFailed, g.config_file_, errno_text(errno)));
    // Nobody else knows the new file yet: the lock is free.
    new_lock = FileUtils::Flock::flock(lock_fd, {"EX", "NB"});
    if (!new_lock) throw std::runtime_error(fmt::format(kReopenFailed, g.config_file_, errno_text(EWOULDBLOCK)));
    new_fh = std::move(rw);
    if (_before_save_rename) _before_save_rename();
  };
  const std::string merged = merged_text(text, g.changes_);
  // What is saved is what every later read sees, or nothing is saved.
  auto written = std::make_shared<ConfigMap>();
  LoadConfig::parse_config_text(merged, *written);
  for (const auto& [k, v] : g.changes_) {
    auto it = written->find(k);
    if (it == written->end() || it->second != v) {
      Debug::log_warn(fmt::format(kNotReadBack, shown_key(k), v));
      return false;
    }
  }
  FileUtils::Write::overwrite(g.config_file_, merged, opts);
  // The old file's lock goes (a process waiting for it finds the file
  // replaced and waits for ours); the new file's stays.
  g.lock_ = std::move(new_lock);
  g.fh_ = std::move(new_fh);
  g.is_locked_ = true;
  g.read_version_ = LoadConfig::version_of_fd(g.fh_.get());
  // The guard now holds what the file holds: the text written, with what
  // other writers had put there before the save.
  g.data_ = written;
  g.file_data_ = std::make_shared<const ConfigMap>(*written);
  g.changes_.clear();
  g.modified_ = false;
  return true;
}

void ZqConfGuard::CORE::abort(ZqConfGuard& g) {
  g.changes_.clear();
  g.modified_ = false;
}

bool ZqConfGuard::CORE::_update_cache(ZqConfGuard& g) {
  // The cache holds the entries of the version the guard read or saved (not
  // changes it has not saved), so it carries the time of that version, and
  // is written only while the file is still that version: a file rewritten
  // meanwhile gets no cache that would pass for its own.
  if (!g.file_data_ || !g.read_version_) return false;
  const LoadConfig::FileVersion version = *g.read_version_;
  auto still_that_version = [&g, &version] {
    return LoadConfig::version_of_path(g.config_file_) == version;
  };
  if (!still_that_version()) {
    Debug::log_info(fmt::format(kChangedSinceRead, g.config_file_));
    return false;
  }
  struct stat st {};
  if (::stat(g.config_file_.c_str(), &st) != 0) return false;
  const time_t config_mtime = static_cast<time_t>(version.mtime_sec);
  if (config_mtime == 0) return false;
  if (_cache_is_valid(config_mtime)) return true;
  if (config_mtime >= ::time(nullptr)) return false;
  JSON::Value obj = JSON::Value::object();
  for (const auto& [k, v] : *g.file_data_) obj[k] = JSON::Value(v);
  FileUtils::Write::Options opts;
  // Readable by whoever may read the configuration itself, no more.
  opts.permissions = st.st_mode & 0644;
  opts.before_installation = [config_mtime, &still_that_version, &g](int fd) {
    timespec times[2] = {{::time(nullptr), 0}, {config_mtime + 1, 0}};
    if (::futimens(fd, times) != 0) throw std::runtime_error("futimens failed");
    if (!still_that_version()) throw std::runtime_error(fmt::format(kChangedSinceRead, g.config_file_));
  };
  try {
    FileUtils::Write::overwrite(ConfigFiles::zembra_config_cache_file, JSON::canonical_dump(obj), opts);
  } catch (const std::exception& e) {
    Carp::warn(e.what());
    return false;
  }
  return true;
}

std::string ZqConfGuard::CORE::_server_locale(ZqConfGuard& g) {
  if (g.data_) {
    auto it = g.data_->find(kLocaleKey);
    if (it != g.data_->end() && !it->second.empty()) return it->second;
  }
  return kDefaultLocale;
}

}  // namespace Zembra::Config
