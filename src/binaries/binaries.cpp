#include "binaries/binaries.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "errors/carp.h"
#include "errors/exception.h"
#include "os/os.h"

namespace Zembra::Binaries {

namespace {

constexpr const char* kUnknownTool = "The system does not know where the tool “{}” lives.";
constexpr const char* kNoName = "A tool name is required.";

// The system table: 132 pairs in this order; ten names come twice, with the
// same directory.
const std::vector<std::pair<std::string_view, std::string_view>>& system_pairs() {
  static const std::vector<std::pair<std::string_view, std::string_view>> pairs = [] {
    const std::vector<std::string_view> dir1 = {
        "awk", "bash", "bzip2", "cat", "chattr", "chgrp", "chmod", "chown", "cp", "crontab",
        "curl", "cut", "date", "df", "diff", "dig", "du", "echo", "env", "file",
        "find", "flock", "free", "gpg", "grep", "gunzip", "gzip", "head", "host", "hostname",
        "id", "ionice", "kill", "killall", "less", "ln", "locale", "logger", "ls", "lsattr",
        "lsof", "mkdir", "mktemp", "mv", "nice", "nohup", "openssl", "passwd", "patch", "perl",
        "pgrep", "pkill", "ps", "python3", "readlink", "renice", "repoquery", "rm", "rmdir", "rsync",
        "sed", "setfacl", "getfacl", "sha256sum", "sleep", "sort", "ssh", "ssh-keygen", "stat", "strace",
        "sudo", "systemctl", "tail", "tar", "tee", "timeout", "top", "touch", "tr", "uname",
        "uniq", "unzip", "uptime", "wc", "wget", "which", "whoami", "xargs", "xz", "zip",
        "zstd",
    };
    const std::vector<std::string_view> dir2 = {
        "exim", "spamd", "sendmail", "useradd", "userdel", "usermod", "groupadd", "groupdel",
        "chpasswd", "iptables", "ip6tables", "nft", "ip", "sysctl", "modprobe", "quotacheck",
        "quotaon", "quotaoff", "repquota", "setquota", "edquota", "named", "rndc", "sshd",
        "cron", "logrotate", "visudo", "nologin", "ldconfig", "blkid", "rsyslogd",
    };
    // Names that the table holds twice, each time with the same directory.
    const std::vector<std::string_view> again1 = {"tar", "gzip", "ps", "kill", "ls", "rm", "perl"};
    const std::vector<std::string_view> again2 = {"exim", "sendmail", "ip"};
    std::vector<std::pair<std::string_view, std::string_view>> p;
    for (auto n : dir1) p.emplace_back(n, SYSTEM_DIR_1);
    for (auto n : dir2) p.emplace_back(n, SYSTEM_DIR_2);
    for (auto n : again1) p.emplace_back(n, SYSTEM_DIR_1);
    for (auto n : again2) p.emplace_back(n, SYSTEM_DIR_2);
    return p;
  }();
  return pairs;
}

const std::vector<std::pair<std::string_view, std::string_view>> kThirdpartyPairs = {
    {"pdns_server", THIRDPARTY_DIR_1},  {"pdnsutil", THIRDPARTY_DIR_1},     {"pdns_control", THIRDPARTY_DIR_1},
    {"rsync", THIRDPARTY_DIR_1},        {"pure-ftpd", THIRDPARTY_DIR_1},    {"pure-authd", THIRDPARTY_DIR_1},
    {"pure-pw", THIRDPARTY_DIR_1},      {"pure-ftpwho", THIRDPARTY_DIR_1},  {"stunnel", THIRDPARTY_DIR_1},
    {"haproxy", THIRDPARTY_DIR_1},
    {"clamd", THIRDPARTY_BIN_DIR},      {"clamscan", THIRDPARTY_BIN_DIR},   {"freshclam", THIRDPARTY_BIN_DIR},
    {"clamdscan", THIRDPARTY_BIN_DIR},  {"git", THIRDPARTY_BIN_DIR},        {"composer", THIRDPARTY_BIN_DIR},
    {"wp", THIRDPARTY_BIN_DIR},         {"restic", THIRDPARTY_BIN_DIR},     {"certbot", THIRDPARTY_BIN_DIR},
    {"mailman", THIRDPARTY_BIN_DIR},    {"redis-server", THIRDPARTY_BIN_DIR}, {"redis-cli", THIRDPARTY_BIN_DIR},
    {"sqlite3", THIRDPARTY_BIN_DIR},
    {"zembra-sitekit", THIRDPARTY_DIR_2}, {"zembra-sitekit-cli", THIRDPARTY_DIR_2},
    {"node", THIRDPARTY_DIR_3},
    {"zembra-cli", SYSTEM_DIR_1},
};

std::optional<std::string> php_tool_dir;

bool is_false_name(std::string_view name) { return name.empty() || name == "0"; }

std::string join(std::string_view dir, std::string_view name) {
  return std::string(dir) + "/" + std::string(name);
}

}  // namespace

const std::map<std::string, int> dynamic_vars = {
    {"pear", 1}, {"peardev", 1}, {"phar", 1}, {"php-config", 1},
    {"phpize", 1}, {"pecl", 1}, {"php-cgi", 1}, {"php", 1},
};

Locations system_bin_locations() {
  Locations out;
  for (const auto& [n, d] : system_pairs()) out[std::string(n)] = std::string(d);
  return out;
}

Locations _get_thirdparty_binary_locations_static() {
  Locations out;
  for (const auto& [n, d] : kThirdpartyPairs) out[std::string(n)] = std::string(d);
  for (const auto& [n, d] : _OVERRIDES) out[n] = d;
  return out;
}

Locations _get_thirdparty_binary_locations_dynamic() {
  if (!php_tool_dir) php_tool_dir = get_php_3rdparty_dir() + std::string(PHP_TOOL_SUFFIX);
  Locations out;
  for (const auto& [n, one] : dynamic_vars) out[n] = *php_tool_dir;
  return out;
}

Locations thirdparty_binary_locations() {
  Locations out = _get_thirdparty_binary_locations_static();
  for (auto& [n, d] : _get_thirdparty_binary_locations_dynamic()) out[n] = d;
  return out;
}

std::optional<int> _remove_server_type_specific_binaries() {
  if (cached_cleanup) return std::nullopt;
  cached_cleanup = true;
  return 1;
}

std::string _get_thirdparty_binary_location(std::string_view name) {
  _remove_server_type_specific_binaries();
  const Locations table = dynamic_vars.count(std::string(name)) ? _get_thirdparty_binary_locations_dynamic()
                                                                : _get_thirdparty_binary_locations_static();
  auto it = table.find(std::string(name));
  return it == table.end() ? std::string() : it->second;
}

std::string dynamic_bin_location(std::string_view name) {
  if (is_false_name(name)) throw Exception::create_base_raw(kNoName);
  const Locations table = OS::binary_locations();
  auto it = table.find(std::string(name));
  return it == table.end() ? std::string() : it->second;
}

std::string path(std::string_view name) {
  if (is_false_name(name)) return {};
  if (std::string dir = _get_thirdparty_binary_location(name); !dir.empty()) return join(dir, name);
  const Locations system = system_bin_locations();
  if (auto it = system.find(std::string(name)); it != system.end() && !it->second.empty())
    return join(it->second, name);
  if (std::string dir = dynamic_bin_location(name); !dir.empty()) return join(dir, name);
  throw Exception::create_base_raw(Carp::safe_longmess(fmt::format(kUnknownTool, name)));
}

std::string get_prefix(std::string_view name) {
  if (is_false_name(name)) return {};
  std::string dir = _get_thirdparty_binary_location(name);
  if (dir.size() >= 4 && dir.compare(dir.size() - 4, 4, "/bin") == 0) dir.resize(dir.size() - 4);
  return dir;
}

int _get_php_ver_only_for_testing(std::string_view word) { return word == PHP_NEWER_WORD ? 84 : 83; }

std::string get_php_version(bool flat) {
  int version = _get_php_ver_only_for_testing(PHP_NEWER_WORD);
  if (::access(std::string(PHP84_BINARY).c_str(), X_OK) != 0) version = _get_php_ver_only_for_testing(PHP_OLDER_WORD);
  std::string digits = std::to_string(version);
  if (flat) return digits;
  return digits.substr(0, 1) + PHP_VERSION_SEPARATOR + digits.substr(1);
}

void _clear_php_tool_dir() { php_tool_dir.reset(); }

std::string get_php_3rdparty_dir() {
  return std::string(PHP_BASE_DIR) + std::string(PHP_DIR_LEAD) + get_php_version(true) +
         std::string(PHP_DIR_TAIL);
}

std::vector<std::string> optional_binaries() { return {"stunnel", "haproxy", "zembra-sitekit", "zembra-sitekit-cli"}; }

std::vector<std::string> binaries_to_symlink_into_system_bin() {
  return {"composer", "wp", "restic", "clamdscan", "freshclam"};
}

Locations thirdparty_binary_names() { return {}; }

void LOG(std::optional<std::string_view> message) {
  if (!VERBOSE || !message) return;
  std::string line(*message);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

int symlink_into_3rdparty_bin() {
  int result = 1;
  const auto optional = optional_binaries();
  const Locations names = thirdparty_binary_names();
  for (const auto& [name, dir] : thirdparty_binary_locations()) {
    if (dir == THIRDPARTY_BIN_DIR || dir == SYSTEM_DIR_1) continue;
    auto alias = names.find(name);
    const std::string real = join(dir, alias == names.end() ? name : alias->second);
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0) {
      if (std::find(optional.begin(), optional.end(), name) == optional.end())
        LOG(fmt::format("The tool “{}” is missing at “{}”.", name, real));
      continue;
    }
    const std::string link = join(THIRDPARTY_BIN_DIR, name);
    if (::lstat(link.c_str(), &st) == 0) {
      char buf[PATH_MAX];
      ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
      if (n >= 0 && std::string_view(buf, static_cast<size_t>(n)) == real) continue;
      LOG(fmt::format("Removing “{}” (it pointed to “{}”).", link,
                      n >= 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("no link")));
      ::unlink(link.c_str());
    }
    LOG(fmt::format("Linking “{}” to “{}”.", link, real));
    if (::symlink(real.c_str(), link.c_str()) != 0) result = 0;
  }
  return result;
}

int symlink_thirdparty_into_system_bin() {
  int result = 1;
  const Locations table = thirdparty_binary_locations();
  for (const auto& name : binaries_to_symlink_into_system_bin()) {
    const std::string link = join(SYSTEM_DIR_1, name);
    auto it = table.find(name);
    if (it == table.end()) continue;
    const std::string real = join(it->second, name);
    struct stat st {};
    if (::stat(link.c_str(), &st) == 0 || ::access(real.c_str(), X_OK) != 0) continue;
    LOG(fmt::format("Linking “{}” to “{}”.", link, real));
    if (::symlink(real.c_str(), link.c_str()) != 0) result = 0;
  }
  return result;
}

}  // namespace Zembra::Binaries
