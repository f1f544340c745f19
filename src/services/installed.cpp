#include "services/installed.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "binaries/binaries.h"
#include "config/httpd_vq4.h"
#include "fileutils/find_bin.h"
#include "logging/debug.h"
#include "os/os.h"
#include "servertype/server_type.h"

namespace Zembra::Services::AlwaysInstalled {

const std::vector<std::string>& SERVICES() {
  static const std::vector<std::string> services = {"zqtaskd",  "zqgreylistd", "zqkorvd", "zqmaintd",
                                                    "zqsrvd",   "ipaliases",   "zqipv6",  "named",
                                                    "qvexd",    "zembra_php_fpm"};
  return services;
}

}  // namespace Zembra::Services::AlwaysInstalled

namespace Zembra::DbUtils {

namespace {
// The database servers' own directories, searched before the default path.
const std::vector<std::string>& mysqld_dirs() {
  static const std::vector<std::string> dirs = {"/usr/sbin", "/usr/bin", "/usr/local/bin",
                                                "/usr/local/sbin", "/usr/libexec", "/usr/local/mysql/bin"};
  return dirs;
}

std::optional<std::string> first_of(std::initializer_list<const char*> names,
                                    const std::vector<std::string>& dirs = {}) {
  for (const char* n : names)
    if (auto p = _find_bin(n, dirs)) return p;
  return std::nullopt;
}
}  // namespace

std::optional<std::string> _find_bin(const std::string& name, const std::vector<std::string>& dirs) {
  return FindBin::findbin(name, dirs);
}

std::optional<std::string> find_mysql() { return first_of({"mariadb", "mysql"}); }
std::optional<std::string> find_mysql_config() {
  if (auto p = first_of({"mariadb_config", "mysql_config"})) return p;
  return _find_bin("mysql_config", {"/usr/local/mysql/bin"});
}
std::optional<std::string> find_mysqladmin() { return first_of({"mariadb-admin", "mysqladmin"}); }
std::optional<std::string> find_mysqlcheck() { return first_of({"mariadb-check", "mysqlcheck"}); }
std::optional<std::string> find_mysqldump() { return first_of({"mariadb-dump", "mysqldump"}); }
std::optional<std::string> find_mysql_upgrade() { return first_of({"mariadb-upgrade", "mysql_upgrade"}); }
std::optional<std::string> find_mysql_install_db() { return first_of({"mariadb-install-db", "mysql_install_db"}); }
std::optional<std::string> find_mysql_fix_privilege_tables() { return first_of({"mysql_fix_privilege_tables"}); }
std::optional<std::string> find_mysqld() { return first_of({"mariadbd", "mysqld"}, mysqld_dirs()); }
std::optional<std::string> find_postmaster() { return first_of({"postgres", "postmaster"}); }
std::optional<std::string> find_pg_dump() { return first_of({"pg_dump"}); }
std::optional<std::string> find_pg_restore() { return first_of({"pg_restore"}); }
std::optional<std::string> find_psql() { return first_of({"psql"}); }
std::optional<std::string> find_createdb() { return first_of({"createdb"}); }
std::optional<std::string> find_pg_ctl() { return first_of({"pg_ctl"}); }
std::optional<std::string> find_createuser() { return first_of({"createuser"}); }
std::optional<std::string> find_dropdb() { return first_of({"dropdb"}); }
std::optional<std::string> find_dropuser() { return first_of({"dropuser"}); }

}  // namespace Zembra::DbUtils

namespace Zembra::Services::Installed {

namespace {

constexpr const char* kP0fFile = "/usr/local/zembra/3rdparty/bin/p0f";
constexpr const char* kPhpFpmRoot = "/usr/local/zembra/php";
constexpr const char* kPhpFpmPrefix = "php";

bool executable(const std::string& path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}
bool found(const char* name) { return FindBin::findbin(name, lookup_dirs()).has_value(); }
bool not_lumbra() { return !Server::Type::is_lumbra(); }

// The PHP process manager's versions: one directory per PHP build
// (/usr/local/zembra/php/php83 and so on), each with its sbin/php-fpm.
std::vector<std::string> phpfpm_versions() {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(kPhpFpmRoot)) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n.rfind(kPhpFpmPrefix, 0) == 0 && exists(std::string(kPhpFpmRoot) + "/" + n + "/sbin/php-fpm"))
        out.push_back(n);
    }
    ::closedir(d);
  }
  return out;
}

const std::map<std::string, std::function<bool()>>& checkers() {
  static const std::map<std::string, std::function<bool()>> table = {
      {"clamd", [] { return executable(Binaries::path("clamd")); }},
      {"zqdavd", not_lumbra},
      {"exim", [] { return executable(Binaries::path("exim")); }},
      {"exim_altport", [] { return executable(Binaries::path("exim")); }},
      {"ftpd", [] { return not_lumbra() && (found("pure-ftpd") || found("proftpd")); }},
      {"httpd", [] { return Config::Httpd::VQ4::is_vq4() != 0; }},
      {"imap", not_lumbra},
      {"pop", not_lumbra},
      {"mailman", not_lumbra},
      {"mysql", [] { return DbUtils::find_mysqld().has_value(); }},
      {"postgresql", [] { return DbUtils::find_postmaster().has_value(); }},
      {"zembralogd", [] { return true; }},
      {"rsyslogd", [] { return found("rsyslogd"); }},
      {"spamd", [] { return executable(Binaries::path("spamd")); }},
      {"sshd", [] { return executable(FindBin::findbin("sshd").value_or("")); }},
      {"crond", [] { return executable(OS::cron_bin_path()); }},
      {"nscd", [] { return found("nscd"); }},
      {"syslogd", [] { return found("syslogd"); }},
      {"p0f", [] { return exists(kP0fFile); }},
      {"apache_php_fpm", [] { return !phpfpm_versions().empty(); }},
      {"pdns", [] { return executable(Binaries::path("pdns_server")); }},
  };
  return table;
}

bool allowed_name(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
          c == '.'))
      return false;
  return s != "." && s != "..";
}

}  // namespace

const std::vector<std::string>& lookup_dirs() {
  static const std::vector<std::string> dirs = {"/usr/sbin", "/usr/bin", "/sbin", "/bin",
                                                "/usr/local/sbin", "/usr/local/bin", "/usr/libexec"};
  return dirs;
}

std::string _code_name(const std::string& service) {
  std::string code = service;
  for (char& c : code)
    if (c == '-' || c == '.') c = '_';
  return code;
}

int _service_has_monvexd_file(const std::string& service) { return exists(monvexd_dir + "/" + service) ? 1 : 0; }

int service_is_installed(const std::string& service) {
  if (!allowed_name(service)) {
    Debug::log_warn("The installed check refuses the service name: " + service);
    return 0;
  }
  const std::string code = _code_name(service);
  const auto& always = AlwaysInstalled::SERVICES();
  if (std::find(always.begin(), always.end(), code) != always.end()) return 1;
  auto it = checkers().find(code);
  if (it != checkers().end()) return it->second() ? 1 : 0;
  return _service_has_monvexd_file(service);
}

}  // namespace Zembra::Services::Installed
