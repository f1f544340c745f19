/*
 * Works out which profile the server has by comparing the roles that are on with a fixed table of
 * required and optional roles per profile. The table names roles by their position in the list
 * from role_definitions, and a role in neither group of a profile counts as disabled for it.
 * get_current_profile keeps its first answer in g_current, and the matching functions all build on
 * that answer.
 */
#include "servertype/profile.h"

#include <algorithm>
#include <map>
#include <optional>

#include "errors/exception.h"
#include "servertype/role.h"

namespace Zembra::Server::Type::Profile {

namespace {

std::optional<std::string> g_current;

std::vector<std::string> all_roles() {
  std::vector<std::string> out;
  for (const auto& d : role_definitions()) out.push_back(Role::class_name_for(d.short_name));
  return out;
}

std::vector<std::string> with_always_on(std::vector<std::string> roles) {
  for (const auto& r : ENABLED_IN_ALL_PROFILES()) roles.push_back(r);
  return roles;
}

// Positions follow the order in role.cpp: 0 is MailReceive, 1 DNS, 7 SpamFilter, 8 Webmail, 10
// MySQL, 11 Postgres, 14 WebDisk and 17 CalendarContact. Reordering that list changes what the
// profiles mean here without any compile error.
const std::map<std::string, Meta>& meta_table() {
  static const std::map<std::string, Meta> table = [] {
    auto r = all_roles();
    std::map<std::string, Meta> t;
    t[STANDARD] = Meta{r, {}, 0, "", ""};
    t[TESSIN] = Meta{with_always_on({r[0], r[7], r[8], r[17]}), {r[10], r[11], r[1], r[14]}, 0, "", ""};
    t[QUARLE] = Meta{with_always_on({r[1]}), {r[10], r[8]}, 0, "", ""};
    t[FIRNAX] = Meta{with_always_on({r[10]}), {r[11]}, 1, "", ""};
    return t;
  }();
  return table;
}

const Meta& meta_for(const std::string& profile) {
  auto it = meta_table().find(profile);
  if (it == meta_table().end())
    throw Exception::create("InvalidParameter", "The server profile “[_1]” does not exist.", {profile});
  return it->second;
}

}  // namespace

const std::vector<std::string>& ENABLED_IN_ALL_PROFILES() {
  static const std::vector<std::string> roles = [] {
    std::vector<std::string> out;
    for (const char* s : {"Reseller", "MailLocal", "MailSend", "RegularZembra", "SwiftWeb", "VaultBackup"})
      out.push_back(Role::class_name_for(s));
    return out;
  }();
  return roles;
}

bool is_enabled_in_all_profiles(const std::string& class_name) {
  const auto& all = ENABLED_IN_ALL_PROFILES();
  return std::find(all.begin(), all.end(), class_name) != all.end();
}

std::string get_current_profile() {
  if (g_current) return *g_current;
  // Remembers answers for this one search, since the same role is asked about for several
  // profiles.
  std::map<std::string, int> memo;
  auto on = [&memo](const std::string& cls) {
    auto it = memo.find(cls);
    if (it != memo.end()) return it->second != 0;
    int answer = Role(cls).is_enabled();
    memo[cls] = answer;
    return answer != 0;
  };
  // The map iterates in name order, so FIRNAX is tried before QUARLE and TESSIN, and the first
  // profile that fits wins. A profile fits when none of its disabled roles is on and all of its
  // enabled roles are; optional roles have no say.
  for (const auto& [name, meta] : meta_table()) {
    // STANDARD is the fallback after the loop, not a candidate: a server that fits no other
    // profile gets it even when some roles are off.
    if (name == STANDARD) continue;
    bool fails = false;
    for (const auto& cls : get_disabled_roles_for_profile(name))
      if (on(cls)) { fails = true; break; }
    if (!fails)
      for (const auto& cls : meta.enabled_roles)
        if (!on(cls)) { fails = true; break; }
    if (!fails) return *(g_current = name);
  }
  return *(g_current = STANDARD);
}

// Needed after roles are switched within the process, since get_current_profile does not look
// again while g_current is set. The roles' own cached flags are not touched.
void _reset_cache() { g_current.reset(); }

int current_profile_matches(const std::vector<std::string>& profiles) {
  // A name given twice counts twice, so the result can exceed 1; an empty list gives 0.
  const std::string current = get_current_profile();
  return static_cast<int>(std::count(profiles.begin(), profiles.end(), current));
}

int current_profile_matches(const std::string& profile) {
  return current_profile_matches(std::vector<std::string>{profile});
}

bool is_valid_for_profile(const std::string& profile) { return current_profile_matches(profile) > 0; }

bool is_valid_for_profile(const std::vector<std::string>& profiles) {
  return current_profile_matches(profiles) > 0;
}

// The rule is tested against a single current profile, so an all rule naming both TESSIN and
// QUARLE cannot hold. An all rule without items holds, unlike the empty list in the overload
// above.
bool is_valid_for_profile(const Validate::AnyAllMatcher::Spec& rule) {
  return Validate::AnyAllMatcher::match(rule, [](const std::string& p) { return current_profile_matches(p) > 0; });
}

std::map<std::string, Meta> get_meta() { return meta_table(); }

std::map<std::string, Meta> get_meta_with_descriptions() {
  static const std::map<std::string, std::pair<std::string, std::string>> descriptions = {
      {STANDARD, {"Standard", "Every role of the server is available."}},
      {TESSIN, {"Mail node", "The server receives, filters and serves mail."}},
      {QUARLE, {"DNS node", "The server serves DNS zones."}},
      {FIRNAX, {"Database node", "The server runs databases."}},
  };
  // Works on a copy, so the shared table keeps its empty names and descriptions.
  auto out = meta_table();
  for (auto& [name, meta] : out) {
    auto it = descriptions.find(name);
    if (it != descriptions.end()) std::tie(meta.name, meta.description) = it->second;
  }
  return out;
}

std::vector<std::string> get_disabled_roles_for_profile(const std::string& profile) {
  const Meta& meta = meta_for(profile);
  std::vector<std::string> out;
  // For TESSIN, ten roles are enabled and four optional out of eighteen, which leaves FTP,
  // FileStorage, WebServer and Analytics.
  for (const auto& cls : all_roles()) {
    auto in = [&cls](const std::vector<std::string>& v) { return std::find(v.begin(), v.end(), cls) != v.end(); };
    if (!in(meta.enabled_roles) && !in(meta.optional_roles)) out.push_back(cls);
  }
  return out;
}

std::vector<std::string> get_all_possible_roles() { return all_roles(); }

std::vector<std::string> get_service_subdomains_for_profile(const std::string& profile) {
  const Meta& meta = meta_for(profile);
  std::vector<std::string> out;
  // Enabled roles come first, then optional ones, without removing duplicates. TESSIN gives
  // webmail, calendar, contacts and then webdisk.
  for (const auto* list : {&meta.enabled_roles, &meta.optional_roles})
    for (const auto& cls : *list)
      for (const auto& sub : Role(cls).SERVICE_SUBDOMAINS()) out.push_back(sub);
  return out;
}

}  // namespace Zembra::Server::Type::Profile
