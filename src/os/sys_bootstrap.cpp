#include "os/sys_bootstrap.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>

#include <fmt/format.h>

#include "errors/errno_guard.h"
#include "errors/exception.h"

namespace Zembra::OS::SysBootstrap {

namespace {

constexpr const char* kWrongGuard = "The OS detection may not be called from here.";
constexpr const char* kUnreadable = "The system failed to read the OS release file “{}”: {}";
constexpr const char* kIncomplete =
    "The OS release file “{}” does not name the distribution and its version (distro “{}”, major “{}”, "
    "minor “{}”, build “{}”).";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A value taken earlier that is empty or 0 counts as none taken.
bool taken(const std::optional<std::string>& v) { return v && !v->empty() && *v != "0"; }

// Splits at "." into at most four parts, keeping empty ones; "" gives none.
std::vector<std::string> split_version(const std::optional<std::string>& v) {
  std::vector<std::string> parts;
  if (!v || v->empty()) return parts;
  size_t pos = 0;
  while (parts.size() < 3) {
    size_t dot = v->find('.', pos);
    if (dot == std::string::npos) break;
    parts.push_back(v->substr(pos, dot - pos));
    pos = dot + 1;
  }
  parts.push_back(v->substr(pos));
  return parts;
}

std::optional<std::string> part(const std::vector<std::string>& parts, size_t i) {
  if (i < parts.size()) return parts[i];
  return std::nullopt;
}

bool link_readable(const std::string& path) {
  char buf[PATH_MAX];
  return ::readlink(path.c_str(), buf, sizeof buf) >= 0;
}

// The key of a KEY=value line of the release file (the white space before
// the '=' dropped) and where its value begins; nothing for a line without '='.
struct KeyedLine {
  std::string_view key;
  size_t value_start;
};
std::optional<KeyedLine> split_key(const std::string& line) {
  size_t eq = line.find('=');
  if (eq == std::string::npos) return std::nullopt;
  size_t key_end = eq;
  while (key_end > 0 && is_space(line[key_end - 1])) --key_end;
  return KeyedLine{std::string_view(line).substr(0, key_end), eq + 1};
}

bool plain_field(const std::string& f) {
  return !f.empty() && f.find(kFieldSeparator) == std::string::npos && f.find('/') == std::string::npos &&
         f.find('\0') == std::string::npos;
}

}  // namespace

std::optional<Release> _read_os_release() {
  std::ifstream in(OS_RELEASE_FILE);
  if (!in) throw Exception::create_base_raw(fmt::format(kUnreadable, OS_RELEASE_FILE, errno_text(errno)));
  std::optional<std::string> distro, version_id, version;
  std::string line;
  while (std::getline(in, line)) {
    auto keyed = split_key(line);
    if (!keyed) continue;
    std::string key(keyed->key);
    size_t vstart = keyed->value_start;
    while (vstart < line.size() && is_space(line[vstart])) ++vstart;
    std::string value = line.substr(vstart);
    // Cut at the first white space that has something after it.
    for (size_t i = 0; i + 1 < value.size(); ++i) {
      if (is_space(value[i])) {
        value.resize(i);
        break;
      }
    }
    if (!value.empty() && value.back() == '"') value.pop_back();
    if (!value.empty() && value.front() == '"') value.erase(0, 1);

    if (!taken(distro) && key == kDistroKey) {
      distro = value;
      if (::access(DERIVATIVE_MARKER_FILE.c_str(), F_OK) == 0) distro = std::string(kDerivativeName);
    } else if (!taken(version_id) && key == kVersionIdKey) {
      version_id = value;
    } else if (!taken(version) && key == kVersionKey) {
      version = value;
    }
    if (taken(distro) && taken(version_id) && taken(version)) break;
  }
  if (!distro || distro->empty()) return std::nullopt;

  auto id_parts = split_version(version_id);
  Release r{*distro, part(id_parts, 0), part(id_parts, 1), part(id_parts, 2)};
  auto empty = [](const std::optional<std::string>& v) { return !v || v->empty(); };
  if (empty(r.major) || empty(r.minor) || empty(r.build)) {
    auto v_parts = split_version(version);
    if (!r.major) r.major = part(v_parts, 0);
    if (!r.minor) r.minor = part(v_parts, 1).value_or("0");
    if (!r.build) r.build = part(v_parts, 2).value_or("0");
  }
  return r;
}

std::vector<std::string> _read_os_release_like(std::string_view distro) {
  ErrnoGuard keep;
  try {
    std::optional<Release> r = _read_os_release();
    if (!r || r->distro != distro) return {};
  } catch (const std::exception&) {
    return {};
  }
  std::ifstream in(OS_RELEASE_FILE);
  std::string line;
  while (std::getline(in, line)) {
    auto keyed = split_key(line);
    if (!keyed || keyed->key != kDistroLikeKey) continue;
    // A list of words, quoted as a whole: ID_LIKE="rhel centos fedora".
    std::string value = line.substr(keyed->value_start);
    for (char& c : value)
      if (c == '"' || c == '\'') c = ' ';
    std::vector<std::string> words;
    size_t pos = 0;
    while (pos < value.size()) {
      while (pos < value.size() && is_space(value[pos])) ++pos;
      size_t end = pos;
      while (end < value.size() && !is_space(value[end])) ++end;
      if (end > pos) words.push_back(value.substr(pos, end - pos));
      pos = end;
    }
    if (!words.empty()) return words;
  }
  return {};
}

std::optional<std::vector<std::string>> _read_os_info_cache() {
  struct stat link_st {};
  if (::lstat(CACHE_LINK.c_str(), &link_st) != 0 || link_st.st_mtime == 0) return std::nullopt;
  if (!link_readable(CUSTOM_OS_LINK)) {
    struct stat rel {};
    if (::stat(OS_RELEASE_FILE.c_str(), &rel) == 0 && rel.st_mtime >= link_st.st_mtime) return std::nullopt;
  }
  char buf[PATH_MAX];
  ssize_t n = ::readlink(CACHE_LINK.c_str(), buf, sizeof buf);
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  std::string text(buf, static_cast<size_t>(n));
  std::vector<std::string> fields;
  size_t pos = 0;
  for (;;) {
    size_t sep = text.find(kFieldSeparator, pos);
    fields.push_back(text.substr(pos, sep == std::string::npos ? std::string::npos : sep - pos));
    if (sep == std::string::npos) break;
    pos = sep + 1;
  }
  while (!fields.empty() && fields.back().empty()) fields.pop_back();
  // Anything but five plain fields is no cache: detection runs again.
  if (fields.size() != 5) return std::nullopt;
  for (const auto& f : fields)
    if (!plain_field(f)) return std::nullopt;
  return fields;
}

bool _cache_os_info(const std::vector<std::string>& fields) {
  if (::geteuid() != 0) return false;
  ErrnoGuard keep;
  if (fields.size() != 5) return false;
  std::string target;
  for (const auto& f : fields) {
    if (!plain_field(f)) return false;  // would not read back as the same fields
    if (!target.empty()) target += kFieldSeparator;
    target += f;
  }
  for (const std::string* dir : {&CACHE_DIR, &CACHE_SUBDIR})
    if (::mkdir(dir->c_str(), 0711) == 0) ::chmod(dir->c_str(), 0711);
  // The new link takes the old one's place in one step; readers never see none.
  const std::string tmp = CACHE_LINK + ".tmp." + std::to_string(::getpid());
  ::unlink(tmp.c_str());
  if (::symlink(target.c_str(), tmp.c_str()) != 0 || ::rename(tmp.c_str(), CACHE_LINK.c_str()) != 0)
    ::unlink(tmp.c_str());
  return true;
}

std::vector<std::string> get_os_info(std::string_view guard) {
  if (guard != GUARD_PHRASE) throw Exception::create_base_raw(kWrongGuard);
  if (auto cached = _read_os_info_cache()) return *cached;
  std::optional<Release> r = _read_os_release();
  auto text = [](const std::optional<std::string>& v) { return v.value_or(""); };
  if (!r || r->distro.empty() || text(r->major).empty() || text(r->minor).empty() || text(r->build).empty()) {
    throw Exception::create_base_raw(fmt::format(kIncomplete, OS_RELEASE_FILE, r ? r->distro : "",
                                                 r ? text(r->major) : "", r ? text(r->minor) : "",
                                                 r ? text(r->build) : ""));
  }
  std::vector<std::string> fields = {std::string(kPlatformOs), r->distro, *r->major, *r->minor, *r->build};
  _cache_os_info(fields);
  return fields;
}

}  // namespace Zembra::OS::SysBootstrap
