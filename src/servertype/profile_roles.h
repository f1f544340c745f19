// Zembra::Server::Type::Profile::Roles: questions about roles by their
// short names, and whether this server may run a service.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "servertype/any_all_matcher.h"

namespace Zembra::Server::Type::Profile::Roles {

struct RoleRule {
  std::vector<std::string> roles;  // short names
  std::string match;               // "all" (default) or "any"
};

// 1 for an always-on role, else the role's own answer.
int is_role_enabled(const std::string& short_name);
bool are_roles_enabled(const std::string& short_name);
// Two or more names: all must be on.
bool are_roles_enabled(const std::vector<std::string>& short_names);
bool are_roles_enabled(const RoleRule& rule);
// Throw System::RequiredRoleDisabled (parameter "roles": the disabled short
// names joined by ", ") when the check fails.
void verify_roles_enabled(const std::string& short_name);
void verify_roles_enabled(const RoleRule& rule);
// 1 unless every role that lists the service is off.
int is_service_allowed(const std::string& service);
// Class name of each optional role of the profile to its enabled answer.
std::map<std::string, int> get_optional_roles_for_profile(const std::string& profile);
std::string _normalize_match_type(const std::string& type);
// Short names of the roles whose service list holds the service.
std::vector<std::string> _get_service_roles(const std::string& service);

}  // namespace Zembra::Server::Type::Profile::Roles
