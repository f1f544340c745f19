// Zembra::Server::Type::Profile: the server's profile, the set of roles
// that must be on, may be on, and (by implication) must be off.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "servertype/any_all_matcher.h"

namespace Zembra::Server::Type::Profile {

inline constexpr const char* STANDARD = "STANDARD";
inline constexpr const char* TESSIN = "TESSIN";
inline constexpr const char* QUARLE = "QUARLE";
inline constexpr const char* FIRNAX = "FIRNAX";

struct Meta {
  std::vector<std::string> enabled_roles;   // class names
  std::vector<std::string> optional_roles;  // class names
  int experimental = 0;
  // Filled only by get_meta_with_descriptions.
  std::string name;
  std::string description;
};

// Class names of the roles that every profile enables.
const std::vector<std::string>& ENABLED_IN_ALL_PROFILES();
bool is_enabled_in_all_profiles(const std::string& class_name);

// The current profile, computed once per process.
std::string get_current_profile();
void _reset_cache();

// The number of the given names that equal the current profile.
int current_profile_matches(const std::vector<std::string>& profiles);
int current_profile_matches(const std::string& profile);
// True when the current profile satisfies the rule.
bool is_valid_for_profile(const std::string& profile);
bool is_valid_for_profile(const std::vector<std::string>& profiles);
bool is_valid_for_profile(const Validate::AnyAllMatcher::Spec& rule);

std::map<std::string, Meta> get_meta();
std::map<std::string, Meta> get_meta_with_descriptions();
// The disabled roles of a profile, in the order of the full list; an unknown
// profile throws an InvalidParameter exception that names it.
std::vector<std::string> get_disabled_roles_for_profile(const std::string& profile);
std::vector<std::string> get_all_possible_roles();
std::vector<std::string> get_service_subdomains_for_profile(const std::string& profile);

}  // namespace Zembra::Server::Type::Profile
