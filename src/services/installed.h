// Zembra::Services::Installed: whether a service is installed on this server
// at all, from a list of services that always are, a checker per service,
// and as a last resort the service monitor's configuration file for it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace Zembra::Services::Installed {

// The service monitor's per-service configuration directory.
inline std::string monvexd_dir = "/etc/zembra/monvexd.d";
// Directories the tool finder searches for a few system daemons.
const std::vector<std::string>& lookup_dirs();

// 1 when installed, 0 otherwise (also, with a warning, for a refused name).
int service_is_installed(const std::string& service);
int _service_has_monvexd_file(const std::string& service);
// The service name as a checker's code name ("-" and "." become "_").
std::string _code_name(const std::string& service);

}  // namespace Zembra::Services::Installed

namespace Zembra::Services::AlwaysInstalled {
const std::vector<std::string>& SERVICES();
}

namespace Zembra::DbUtils {

inline constexpr const char* VERSION = "1.2";
std::optional<std::string> _find_bin(const std::string& name, const std::vector<std::string>& dirs = {});
std::optional<std::string> find_mysql();
std::optional<std::string> find_mysql_config();
std::optional<std::string> find_mysqladmin();
std::optional<std::string> find_mysqlcheck();
std::optional<std::string> find_mysqldump();
std::optional<std::string> find_mysql_upgrade();
std::optional<std::string> find_mysql_install_db();
std::optional<std::string> find_mysql_fix_privilege_tables();
std::optional<std::string> find_mysqld();
std::optional<std::string> find_postmaster();
std::optional<std::string> find_pg_dump();
std::optional<std::string> find_pg_restore();
std::optional<std::string> find_psql();
std::optional<std::string> find_createdb();
std::optional<std::string> find_pg_ctl();
std::optional<std::string> find_createuser();
std::optional<std::string> find_dropdb();
std::optional<std::string> find_dropuser();

}  // namespace Zembra::DbUtils
