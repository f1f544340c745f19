// Zembra::Server::Type::Role: the server roles, capabilities that the
// administrator can switch off.  A role is on while its touch file (one fixed
// path per role below ROLES_TOUCHFILE_BASE_PATH) is absent; the answer is
// cached for the process in Role::EnabledCache.
//
// Roles are known by their class name ("Zembra::Server::Type::Role::DNS")
// or by their short name ("DNS"); both forms are accepted everywhere.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/locale_string.h"

namespace Zembra::Server::Type {

// Directory of the roles' touch files.
inline std::string ROLES_TOUCHFILE_BASE_PATH = "/var/zembra/roles/disabled";

class Role {
 public:
  static constexpr std::string_view kClassPrefix = "Zembra::Server::Type::Role::";

  struct Definition {
    std::string short_name;
    std::vector<std::string> services;
    std::vector<std::string> restart_services;
    std::vector<std::string> service_subdomains;
    std::vector<std::string> rpm_targets;
    std::string name_text;
    std::string description_text;
    // Availability; none means always available.
    std::function<bool()> is_available = {};
  };

  // Throws ModuleLoadError for a role that does not exist.
  explicit Role(std::string_view class_or_short_name);

  const std::string& class_name() const { return class_name_; }
  const std::string& short_name() const { return def_->short_name; }

  // 1 on, 0 off; cached per class.  A touch file whose existence cannot be
  // tested throws StatError and caches nothing.
  int is_enabled() const;
  // 1 or 0; computed once per class and kept for the process.
  int is_available() const;
  // Forgets every availability answer (for tests).
  static void _clear_available_cache();
  // Throws System::RequiredRoleDisabled (parameter "role": the short name)
  // when the role is off.
  void verify_enabled() const;

  const std::vector<std::string>& SERVICES() const { return def_->services; }
  const std::vector<std::string>& RESTART_SERVICES() const { return def_->restart_services; }
  const std::vector<std::string>& SERVICE_SUBDOMAINS() const { return def_->service_subdomains; }
  const std::vector<std::string>& RPM_TARGETS() const { return def_->rpm_targets; }
  LocaleString _NAME() const;
  LocaleString _DESCRIPTION() const;

  // Touch-file roles: on while the touch file is absent.
  int _is_enabled() const { return check_touchfile() ? 0 : 1; }
  int check_touchfile() const;
  std::string _TOUCHFILE() const;

  static bool exists(std::string_view class_or_short_name);
  // "Zembra::Server::Type::Role::X" for "X" or for the class name itself.
  static std::string class_name_for(std::string_view class_or_short_name);

  // Process-wide cache of the enabled flags, keyed by class name.
  struct EnabledCache {
    static std::optional<int> get(const std::string& class_name);
    // The flag must be 1 or 0; another value throws InvalidParameter.
    static int set(const std::string& class_name, int flag);
    static std::optional<int> unset(const std::string& class_name);
    static void _unset_all();
  };

 private:
  std::string class_name_;
  const Definition* def_;
};

// Every role this system knows, in the fixed order of the full role list.
const std::vector<Role::Definition>& role_definitions();

// The panel's cache of facts about the database servers (a global cache
// name): "remote_mysql" says the database server is on another host,
// "postgresql_available" that PostgreSQL can be offered.
inline constexpr const char* kDatabaseCacheName = "database_servers";

// Availability of the Postgres role: the global cache's flag.  Replaceable
// for tests.
extern std::function<bool()> postgres_role_available;

}  // namespace Zembra::Server::Type
