/*
 * Answers questions about roles on top of the profile table and the Role class. Roles that all
 * profiles enable are settled first through is_enabled_in_all_profiles, and other names go to a
 * Role object, whose constructor throws for an unknown name. The rule checks share the match words
 * of the matcher, and the service checks search the service lists of the roles.
 */
#include "servertype/profile_roles.h"

#include <algorithm>

#include "errors/exception.h"
#include "servertype/profile.h"
#include "servertype/role.h"

namespace Zembra::Server::Type::Profile::Roles {

namespace AAM = Validate::AnyAllMatcher;

int is_role_enabled(const std::string& short_name) {
  // For an always-on role the touch file is not consulted at all.
  if (is_enabled_in_all_profiles(Role::class_name_for(short_name))) return 1;
  return Role(short_name).is_enabled();
}

bool are_roles_enabled(const std::string& short_name) { return is_role_enabled(short_name) != 0; }

bool are_roles_enabled(const std::vector<std::string>& short_names) {
  return AAM::match(AAM::Spec{short_names, std::string(AAM::kMatchAll)},
                    [](const std::string& r) { return is_role_enabled(r) != 0; });
}

bool are_roles_enabled(const RoleRule& rule) {
  return AAM::match(AAM::Spec{rule.roles, rule.match}, [](const std::string& r) { return is_role_enabled(r) != 0; });
}

std::string _normalize_match_type(const std::string& type) { return AAM::normalize_match_type(type); }

void verify_roles_enabled(const std::string& short_name) {
  if (is_enabled_in_all_profiles(Role::class_name_for(short_name))) return;
  Role(short_name).verify_enabled();
}

void verify_roles_enabled(const RoleRule& rule) {
  // Normalizing first means that a bad match word throws before any role is looked up.
  const std::string type = _normalize_match_type(rule.match);
  std::vector<std::string> disabled;
  for (const auto& r : rule.roles)
    if (!is_role_enabled(r)) disabled.push_back(r);
  // With roles DNS and FTP where only FTP is off, all fails and any passes. An empty list passes
  // as all but fails as any, since 0 equals 0.
  bool fails = type == AAM::kMatchAll ? !disabled.empty() : disabled.size() == rule.roles.size();
  if (!fails) return;
  std::string joined;
  for (const auto& r : disabled) joined += (joined.empty() ? "" : ", ") + r;
  throw Exception::create("System::RequiredRoleDisabled", {{"roles", joined}, {"role", joined}});
}

std::vector<std::string> _get_service_roles(const std::string& service) {
  std::vector<std::string> out;
  // More than one role can list a service: zqdavd yields MailReceive, WebDisk and CalendarContact,
  // in the order of the full list.
  for (const auto& cls : get_all_possible_roles()) {
    Role role(cls);
    const auto& services = role.SERVICES();
    if (std::find(services.begin(), services.end(), service) != services.end()) out.push_back(role.short_name());
  }
  return out;
}

int is_service_allowed(const std::string& service) {
  auto roles = _get_service_roles(service);
  // A service that no role lists is not governed by roles, so it is allowed.
  if (roles.empty()) return 1;
  for (const auto& r : roles)
    if (Role(r).is_enabled()) return 1;
  return 0;
}

std::map<std::string, int> get_optional_roles_for_profile(const std::string& profile) {
  // get_meta returns a copy, which has to stay in a local variable while the iterator into it is
  // used.
  auto meta = get_meta();
  auto it = meta.find(profile);
  if (it == meta.end())
    throw Exception::create("InvalidParameter", "The server profile “[_1]” does not exist.", {profile});
  std::map<std::string, int> out;
  for (const auto& cls : it->second.optional_roles) out[cls] = is_role_enabled(Role(cls).short_name());
  return out;
}

}  // namespace Zembra::Server::Type::Profile::Roles
