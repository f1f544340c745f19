/*
 * Answers which time zones exist and which one the server uses, and changes that setting. The zone
 * list comes from process memory, then a cache file, then the zone table, and last a walk through
 * the zone directory. The current zone is derived from the local-time file: by path when it is a
 * link, by comparing digests when it is a regular file, and from the system tool otherwise.
 * Setting a zone checks the name against the list first, then calls the system tool or rewrites
 * the clock file and the link.
 */
#include "os/timezones.h"

#include <fcntl.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "base/string_func.h"
#include "errors/time_local.h"
#include "errors/carp.h"
#include "errors/exception.h"
#include "fileutils/load_file.h"
#include "fileutils/write.h"
#include "logging/debug.h"
#include "data/pattern.h"
#include "saferun/errors.h"

namespace Zembra::Timezones {

std::string (*setup_tz_method_hook)() = nullptr;

namespace {

// Empty until gettimezones() has run; once filled, the list contains kDefaultZone and is used
// without looking at the cache file again.
std::optional<std::vector<std::string>> g_zones;
// Zone files begin with this magic.
constexpr const char* kZoneMarker = "TZif";
constexpr const char* kZoneinfoPrefix = "/usr/share/zoneinfo/";
constexpr const char* kQueryWord = "show";
constexpr const char* kSetWord = "set-timezone";

long age_of(const struct stat& st) { return static_cast<long>(std::time(nullptr) - st.st_mtime); }

// Fills `st` as a side effect, so the caller can take the file's age from it after a true answer.
bool regular_cache(struct stat& st) {
  return ::stat(timezones_cachefile.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A file shorter than four bytes fails the read and so counts as no zone file.
bool has_marker(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char buf[4];
  return in.read(buf, 4) && std::string(buf, 4) == kZoneMarker;
}

using StringFunc::split_lines;

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

int _running_as_root() { return ::geteuid() == 0 ? 1 : 0; }

bool get_timezones_from_zonetab(std::vector<std::string>& zones) {
  std::ifstream in(zonetabfile);
  if (!in) {
    Debug::log_warn("The system failed to open the zone table “" + zonetabfile + "”: " + errno_text(errno));
    return false;
  }
  // Comment lines start with "#" and do not match. From "DE +5230+01322 Europe/Berlin" the third
  // word, "Europe/Berlin", is taken.
  static const Pattern line = Pattern::compile(R"(^[A-Z]+\s+[-+][-+\d]+\s+(\S+))");
  std::string l;
  while (std::getline(in, l)) {
    if (!line.search(l)) continue;
    std::istringstream words(l);
    std::string country, coords, zone;
    if (words >> country >> coords >> zone) zones.push_back(zone);
  }
  return true;
}

// The returned reference points into g_zones and becomes invalid when clear_caches() runs.
const std::vector<std::string>& gettimezones() {
  if (g_zones) return *g_zones;
  std::vector<std::string> zones;
  int fd = ::open(timezones_cachefile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st;
    // The checks use the open descriptor, so they describe the same file that is read below, even
    // if the path is replaced meanwhile.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && age_of(st) < kCacheLifetime) {
      std::string content;
      char buf[65536];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) content.append(buf, static_cast<size_t>(n));
      zones = split_lines(content);
    }
    ::close(fd);
  } else if (errno != ENOENT) {
    Carp::warn("The system failed to open “" + timezones_cachefile + "”: " + errno_text(errno));
  }
  // A list built here gets the default zone before it is saved, so a cache without that zone is
  // discarded and built anew.
  if (zones.empty() || !contains(zones, kDefaultZone)) {
    zones.clear();
    get_timezones_from_zonetab(zones);
    // The directory walk opens every regular file to look for the marker, so it runs only when the
    // table gave no zones.
    if (zones.empty()) {
      std::error_code ec;
      for (auto it = std::filesystem::recursive_directory_iterator(timezonedir, ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file(ec) || !has_marker(it->path().string())) continue;
        // Cuts the directory and the slash after it: with a 19-character directory,
        // "/usr/share/zoneinfo/Asia/Tokyo" loses 20 characters and becomes "Asia/Tokyo". This
        // relies on timezonedir having no trailing slash.
        zones.push_back(it->path().string().substr(timezonedir.size() + 1));
      }
    }
    if (!contains(zones, kDefaultZone)) zones.push_back(kDefaultZone);
    // Other users keep the list in memory only. A failed write does not matter to the result, as
    // the list is already complete.
    if (_running_as_root()) {
      std::string text;
      for (const auto& z : zones) text += z + "\n";
      FileUtils::Write::overwrite_no_exceptions(timezones_cachefile, text, 0644);
    }
  }
  g_zones = std::move(zones);
  return *g_zones;
}

// Prefers the list in memory, then a recent cache file. The file branch does not fill g_zones, so
// a later call reads the file again; a name absent from that file is rejected without consulting
// the zone table.
bool is_valid(const std::string& zone) {
  if (g_zones) return contains(*g_zones, zone);
  struct stat st;
  if (regular_cache(st) && age_of(st) <= kCacheLifetime) {
    auto content = LoadFile::load_if_exists(timezones_cachefile);
    return content && contains(split_lines(*content), zone);
  }
  return contains(gettimezones(), zone);
}

namespace {

// libcrypto is loaded on first use: hashing zone files is rare, and linking
// it would cost every run of the command its start-up time.
struct Crypto {
  using CtxNew = void* (*)();
  using CtxFree = void (*)(void*);
  using Md = const void* (*)();
  using Init = int (*)(void*, const void*, void*);
  using Update = int (*)(void*, const void*, size_t);
  using Final = int (*)(void*, unsigned char*, unsigned int*);
  CtxNew ctx_new = nullptr;
  CtxFree ctx_free = nullptr;
  Md sha512 = nullptr;
  Init init = nullptr;
  Update update = nullptr;
  Final final = nullptr;
  bool ok = false;
};

// The function-local static makes the load happen once per process, and a failed load is
// remembered too. The library is not closed, because the stored function pointers must stay valid.
const Crypto& crypto() {
  static const Crypto c = [] {
    Crypto k;
    void* lib = ::dlopen(kCryptoLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!lib) return k;
    k.ctx_new = reinterpret_cast<Crypto::CtxNew>(::dlsym(lib, "EVP_MD_CTX_new"));
    k.ctx_free = reinterpret_cast<Crypto::CtxFree>(::dlsym(lib, "EVP_MD_CTX_free"));
    k.sha512 = reinterpret_cast<Crypto::Md>(::dlsym(lib, "EVP_sha512"));
    k.init = reinterpret_cast<Crypto::Init>(::dlsym(lib, "EVP_DigestInit_ex"));
    k.update = reinterpret_cast<Crypto::Update>(::dlsym(lib, "EVP_DigestUpdate"));
    k.final = reinterpret_cast<Crypto::Final>(::dlsym(lib, "EVP_DigestFinal_ex"));
    // Callers test only `ok`, so it must cover each pointer they may call.
    k.ok = k.ctx_new && k.ctx_free && k.sha512 && k.init && k.update && k.final;
    return k;
  }();
  return c;
}

}  // namespace

// Returns nothing when the library, the file or the digest set-up fails, so callers must treat a
// missing digest as "unknown" and not as a mismatch.
std::optional<std::string> _hash_file(const std::string& path) {
  const Crypto& c = crypto();
  if (!c.ok) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  void* ctx = c.ctx_new();
  if (!ctx || c.init(ctx, c.sha512(), nullptr) != 1) {
    if (ctx) c.ctx_free(ctx);
    return std::nullopt;
  }
  // The last read usually falls short and fails, yet gcount() still holds its bytes. A file of
  // 70000 bytes is hashed as 65536 and then 4464; the next read yields 0 and ends the loop.
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) c.update(ctx, buf, static_cast<size_t>(in.gcount()));
  unsigned char md[64];
  unsigned int len = 0;
  int done = c.final(ctx, md, &len);
  c.ctx_free(ctx);
  if (done != 1 || len > sizeof md) return std::nullopt;
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High half first, so the byte 0xA3 becomes "a3" and the 64 bytes become 128 digits.
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// Creates the new link under a temporary name beside the old one and renames it over `link`.
// Staying in the same directory lets rename() swap it atomically, so readers find either the old
// or the new link.
bool _replace_symlink(const std::string& target, const std::string& link) {
  std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string tmp = link + ".tmp." + std::to_string(rng() % 1000000000);
    if (::symlink(target.c_str(), tmp.c_str()) != 0) {
      // Only a name that is already taken is worth another random number; other errors would come
      // back.
      if (errno == EEXIST) continue;
      return false;
    }
    if (::rename(tmp.c_str(), link.c_str()) == 0) return true;
    ::unlink(tmp.c_str());
    return false;
  }
  return false;
}

// Takes the value from the first matching line of the tool's output and drops a second "=" with
// what follows: "timezone=Asia/Tokyo=x" gives "Asia/Tokyo".
std::optional<std::string> _get_active_timezone() {
  static const Pattern tz_line = Pattern::compile("^timezone=", true);
  for (const auto& line : SafeRun::Errors::saferunallerrors_lines({timedatectl, kQueryWord})) {
    if (!tz_line.search(line)) continue;
    auto eq = line.find('=');
    std::string rest = line.substr(eq + 1);
    auto eq2 = rest.find('=');
    return eq2 == std::string::npos ? rest : rest.substr(0, eq2);
  }
  return std::nullopt;
}

// Can change the system as well as read it: without a usable local-time file, a root process
// restores the link. The default zone remains the answer when a regular file cannot be hashed or
// matches no listed zone.
std::optional<std::string> get_current_timezone(bool noposix) {
  std::optional<std::string> zone = std::string(kDefaultZone);
  const std::string& localtime = Time::Local::ETC_LOCALTIME;
  struct stat lst;
  if (::lstat(localtime.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    std::error_code ec;
    std::string resolved = std::filesystem::canonical(localtime, ec).string();
    if (ec) {
      // A dangling link: its target, a relative one taken from the link's own
      // directory, with what exists of it resolved.
      std::filesystem::path target = std::filesystem::read_symlink(localtime, ec);
      if (target.is_relative()) target = std::filesystem::absolute(localtime, ec).parent_path() / target;
      std::filesystem::path full = std::filesystem::weakly_canonical(target, ec);
      resolved = (ec ? target.lexically_normal() : full).string();
    }
    auto pos = resolved.rfind(kZoneinfoPrefix);
    if (pos != std::string::npos) {
      resolved = resolved.substr(pos + std::char_traits<char>::length(kZoneinfoPrefix));
      // "/usr/share/zoneinfo/Etc/UTC" is thus reported as "UTC", the form kDefaultZone uses.
      if (resolved.rfind("Etc/", 0) == 0) resolved = resolved.substr(4);
    }
    zone = resolved;
  } else if (::lstat(localtime.c_str(), &lst) == 0 && S_ISREG(lst.st_mode)) {
    auto digest = _hash_file(localtime);
    if (digest) {
      for (const auto& z : gettimezones()) {
        const std::string file = timezonedir + "/" + z;
        struct stat st;
        if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // Several names can share the same content; the first one in list order wins.
        if (_hash_file(file) == digest) {
          zone = z;
          break;
        }
      }
    }
  } else {
    zone = _get_active_timezone();
    if (zone) {
      const std::string file = timezonedir + "/" + *zone;
      struct stat st;
      // The zone file must exist first, or the new link would dangle. The link is made before
      // set(), which then applies the zone by the configured method.
      if (::stat(file.c_str(), &st) == 0 && _running_as_root()) {
        _replace_symlink(file, localtime);
        set(*zone);
      }
    }
  }
  // "posix/Europe/Berlin" becomes "Europe/Berlin"; the test matches the prefix only at the start.
  if (zone && noposix && zone->rfind("posix/", 0) == 0) zone = zone->substr(6);
  return zone;
}

std::optional<std::string> calculate_TZ_env() { return get_current_timezone(true); }

void set_zonetabfile(const std::string& path) { zonetabfile = path; }

// Both copies must go: with the file left in place, the next gettimezones() could load the old
// list again.
void clear_caches() {
  g_zones.reset();
  ::unlink(timezones_cachefile.c_str());
}

void _setup_clock_using_sysconfig(const std::string& zone) {
  std::vector<std::string> lines;
  try {
    if (auto content = LoadFile::load_if_exists(clock_file)) lines = split_lines(*content);
  } catch (const Exception& e) {
    Debug::log_warn("The system failed to read the clock configuration: " + e.to_string_no_id());
  }
  static const Pattern zone_line = Pattern::compile(R"(\AZONE=)", true);
  const std::string new_line = "ZONE=\"" + zone + "\"";
  std::string text;
  bool replaced = false;
  // Each matching line is rewritten where it stands and the others keep their order; the setting
  // is appended only if none matched.
  for (const auto& l : lines) {
    if (zone_line.search(l)) {
      text += new_line + "\n";
      replaced = true;
    } else {
      text += l + "\n";
    }
  }
  if (!replaced) text += new_line + "\n";
  // The clock file and the zone link are replaced whole, never emptied first.
  struct stat st;
  // Keeps the permission bits of an existing file, since the replacement would otherwise get the
  // default mode.
  mode_t mode = ::stat(clock_file.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  // The link is touched only after the clock file is written, so a failed write leaves the link as
  // it was.
  if (!FileUtils::Write::overwrite_no_exceptions(clock_file, text, mode)) {
    Debug::log_warn("The system failed to write the clock configuration “" + clock_file + "”.");
    return;
  }
  _replace_symlink(timezonedir + "/" + zone, Time::Local::ETC_LOCALTIME);
}

void set(const std::string& zone) {
  // Must come first, as the name later becomes a command argument or part of a path. An unknown
  // zone is ignored silently.
  if (!is_valid(zone)) return;
  const std::string method = setup_tz_method_hook ? setup_tz_method_hook() : std::string(kMethodTool);
  if (method == kMethodTool) {
    (void)SafeRun::Errors::saferunallerrors({timedatectl, kSetWord, zone});
  } else if (method == kMethodSysconfig) {
    _setup_clock_using_sysconfig(zone);
  } else {
    Debug::log_die("The time-zone method “" + method + "” is unknown.");
  }
}

}  // namespace Zembra::Timezones
