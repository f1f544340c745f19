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
constexpr const char* kNeitherReadable = "The system failed to read the OS release file “{}” or “{}”: {}";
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

// The release file's lines, without their line ends (LF or CRLF).
std::vector<std::string> release_lines() {
  const std::string path = _release_file();
  std::ifstream in(path);
  if (!in) {
    const int e = errno;
    if (path != OS_RELEASE_FILE)
      throw Exception::create_base_raw(fmt::format(kNeitherReadable, OS_RELEASE_FILE, path, errno_text(e)));
    throw Exception::create_base_raw(fmt::format(kUnreadable, path, errno_text(e)));
  }
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

bool is_quote(char c) { return c == '"' || c == '\''; }

bool plain_field(const std::string& f) {
  return !f.empty() && f.find(kFieldSeparator) == std::string::npos && f.find('/') == std::string::npos &&
         f.find('\0') == std::string::npos;
}

}  // namespace

std::string _release_file() {
  struct stat st {};
  if (::stat(OS_RELEASE_FILE.c_str(), &st) != 0 && errno == ENOENT) return OS_RELEASE_FALLBACK;
  return OS_RELEASE_FILE;
}

std::optional<Release> _read_os_release() {
  std::optional<std::string> distro, version_id, version;
  for (const auto& line : release_lines()) {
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
    if (!value.empty() && is_quote(value.back())) value.pop_back();
    if (!value.empty() && is_quote(value.front())) value.erase(0, 1);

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

namespace {

// The lines of the release file while it names DISTRO (and MAJOR, unless
// nullopt); none otherwise.
std::vector<std::string> lines_of(std::string_view distro, std::optional<std::string_view> major) {
  try {
    std::optional<Release> r = _read_os_release();
    if (!r || r->distro != distro) return {};
    if (major && r->major.value_or("") != *major) return {};
    return release_lines();
  } catch (const std::exception&) {
    return {};
  }
}

// The words of a value, quoted as a whole or not: ID_LIKE="rhel centos fedora".
std::vector<std::string> words_of(std::string value) {
  for (char& c : value)
    if (is_quote(c)) c = ' ';
  std::vector<std::string> words;
  size_t pos = 0;
  while (pos < value.size()) {
    while (pos < value.size() && is_space(value[pos])) ++pos;
    size_t end = pos;
    while (end < value.size() && !is_space(value[end])) ++end;
    if (end > pos) words.push_back(value.substr(pos, end - pos));
    pos = end;
  }
  return words;
}

}  // namespace

std::vector<std::string> _read_os_release_like(std::string_view distro) {
  ErrnoGuard keep;
  for (const auto& line : lines_of(distro, std::nullopt)) {
    auto keyed = split_key(line);
    if (!keyed || keyed->key != kDistroLikeKey) continue;
    auto words = words_of(line.substr(keyed->value_start));
    if (!words.empty()) return words;
  }
  return {};
}

std::optional<std::string> _read_os_release_value(std::string_view distro, std::string_view major,
                                                  std::string_view key) {
  ErrnoGuard keep;
  for (const auto& line : lines_of(distro, major)) {
    auto keyed = split_key(line);
    if (!keyed || keyed->key != key) continue;
    auto words = words_of(line.substr(keyed->value_start));
    if (words.size() == 1) return words[0];
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> _read_os_info_cache() {
  struct stat link_st {};
  if (::lstat(CACHE_LINK.c_str(), &link_st) != 0 || link_st.st_mtime == 0) return std::nullopt;
  if (!link_readable(CUSTOM_OS_LINK)) {
    // Stale when the release file changed since: its modification time, or
    // its change time, which a package manager that keeps the packaged
    // modification time cannot set back.
    struct stat rel {};
    if (::stat(_release_file().c_str(), &rel) == 0) {
      if (rel.st_mtime >= link_st.st_mtime) return std::nullopt;
      const auto& c = rel.st_ctim;
      const auto& l = link_st.st_mtim;
      if (c.tv_sec > l.tv_sec || (c.tv_sec == l.tv_sec && c.tv_nsec > l.tv_nsec)) return std::nullopt;
    }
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
  for (size_t i = 0; i < fields.size(); ++i)
    if (!plain_field(fields[i]) && !(i == 2 && fields[i].empty())) return std::nullopt;
  return fields;
}

bool _cache_os_info(const std::vector<std::string>& fields) {
  if (::geteuid() != 0) return false;
  ErrnoGuard keep;
  if (fields.size() != 5) return false;
  std::string target;
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::string& f = fields[i];
    // Would not read back as the same fields (a release without a version
    // has an empty major).
    if (!plain_field(f) && !(i == 2 && f.empty())) return false;
    if (i) target += kFieldSeparator;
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
  // No version at all is a release of its own (testing, rolling); a version
  // that leaves a part empty is a broken file.
  const bool unversioned = r && !r->major;
  if (!r || r->distro.empty() || (!unversioned && text(r->major).empty()) || text(r->minor).empty() ||
      text(r->build).empty()) {
    throw Exception::create_base_raw(fmt::format(kIncomplete, _release_file(), r ? r->distro : "",
                                                 r ? text(r->major) : "", r ? text(r->minor) : "",
                                                 r ? text(r->build) : ""));
  }
  std::vector<std::string> fields = {std::string(kPlatformOs), r->distro, text(r->major), *r->minor, *r->build};
  _cache_os_info(fields);
  return fields;
}

}  // namespace Zembra::OS::SysBootstrap
