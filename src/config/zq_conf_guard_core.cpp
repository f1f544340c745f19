#include "config/zq_conf_guard_core.h"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <fmt/format.h>

#include "config/config_files.h"
#include "config/load_config.h"
#include "data/json.h"
#include "errors/carp.h"
#include "fileutils/read_fast.h"
#include "fileutils/write.h"
#include "logging/debug.h"

namespace Zembra::Config {

namespace {

constexpr const char* kMissingKey = "The server configuration file “{}” has no value for “{}”.";
constexpr const char* kMissingFile = "The server configuration file “{}” did not exist; it was created empty.";
constexpr const char* kMissingFileNotCreated = "The server configuration file “{}” does not exist and could not be created.";
constexpr const char* kNotLocked = "The server configuration file “{}” is not open for update; the change of “{}” is not saved.";
constexpr const char* kBadValue = "The value of “{}” in the server configuration must be a single line.";

bool single_line(const std::string& v) {
  return v.find('\n') == std::string::npos && v.find('\0') == std::string::npos;
}

// The file's text with the changed entries replaced and new ones appended.
std::string merged_text(std::string_view text, const ConfigMap& changes) {
  ConfigMap pending = changes;
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(pos, end - pos));
    pos = end + 1;
    ConfigMap one;
    LoadConfig::parse_config_text(line, one);
    if (one.size() == 1) {
      auto it = pending.find(one.begin()->first);
      if (it != pending.end()) {
        line = it->first + "=" + it->second;
        pending.erase(it);
      }
    }
    out += line;
    out += '\n';
  }
  for (const auto& [k, v] : pending) out += k + "=" + v + "\n";
  return out;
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
  if (!g.rw_ || !g.lock_ || !g.fh_) {
    for (const auto& [k, v] : g.changes_) Debug::log_warn(fmt::format(kNotLocked, g.config_file_, k));
    return false;
  }
  for (const auto& [k, v] : g.changes_) {
    if (!single_line(v)) {
      Debug::log_warn(fmt::format(kBadValue, k));
      return false;
    }
  }
  // The file as it is now (under our lock), with only the changed lines rewritten.
  std::string text;
  if (::lseek(g.fh_.get(), 0, SEEK_SET) != 0) return false;
  LoadFile::ReadFast::read_all_fast(g.fh_.get(), text);
  struct stat st {};
  if (::fstat(g.fh_.get(), &st) != 0) return false;
  FileUtils::Write::Options opts;
  opts.permissions = st.st_mode & 07777;
  opts.before_installation = [&](int fd) { (void)!::fchown(fd, st.st_uid, st.st_gid); };
  FileUtils::Write::overwrite(g.config_file_, merged_text(text, g.changes_), opts);
  g.changes_.clear();
  g.modified_ = false;
  return true;
}

void ZqConfGuard::CORE::abort(ZqConfGuard& g) {
  g.changes_.clear();
  g.modified_ = false;
}

bool ZqConfGuard::CORE::_update_cache(ZqConfGuard& g) {
  struct stat st {};
  if (!g.data_ || ::stat(g.config_file_.c_str(), &st) != 0 || st.st_mtime == 0) return false;
  const time_t config_mtime = st.st_mtime;
  if (_cache_is_valid(config_mtime)) return true;
  if (config_mtime >= ::time(nullptr)) return false;
  JSON::Value obj = JSON::Value::object();
  for (const auto& [k, v] : *g.data_) obj[k] = JSON::Value(v);
  FileUtils::Write::Options opts;
  // Readable by whoever may read the configuration itself, no more.
  opts.permissions = st.st_mode & 0644;
  opts.before_installation = [config_mtime](int fd) {
    timespec times[2] = {{::time(nullptr), 0}, {config_mtime + 1, 0}};
    if (::futimens(fd, times) != 0) throw std::runtime_error("futimens failed");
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
