// Zembra::OS: every fact whose answer depends on the Linux distribution of
// the server.  The distribution is detected once per process
// (Zembra::OS::SysBootstrap), one instance of its class (Zembra::OS::All)
// is built, and every property is answered by that instance.
//
//   Zembra::OS::maillog_path()             typed accessors for what our code reads
//   Zembra::OS::property("firewall")       any of the properties by name
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.h"
#include "os/all.h"

namespace Zembra::OS {

// The OS instance: its class and the five identity fields.
struct Instance {
  const DistroClass* cls;
  std::string os, distro, major, minor, build;
  // The release's own code name (VERSION_CODENAME), which answers
  // release_codename over the table's for a class that holds one.
  std::optional<std::string> release_codename = {};
  const std::string& class_name() const { return cls->name; }
};

// The property names, sorted.
const std::vector<std::string>& supported_methods();
bool is_property(std::string_view name);

// The value of a property of the process's instance.  Throws for a name
// that is no property, or that the instance's class does not answer.
Data::Value property(std::string_view name);
// The same asked of a given instance.
Data::Value property_of(const Instance& instance, std::string_view name);

// What this system's own code reads.
std::map<std::string, std::string> binary_locations();
std::string package_manager_module();
std::string package_manager();
bool retry_rpm_cmd_no_tty_hack();
std::map<std::string, std::string> systemd_service_name_map();
std::string cron_bin_path();
std::string maillog_path();
std::string setup_tz_method();
std::string base_distro();

std::string distro();
std::string major();
std::string minor();
std::string build();

// 1 when the list property `key` holds `value` (nullopt: an undefined
// element, which no list here holds); throws when the property is no list.
int list_contains_value(std::string_view key, const std::optional<std::string>& value);
inline constexpr std::string_view kUnreachableOnUbuntu = "This code must not run on Ubuntu hosts";
inline constexpr std::string_view kUbuntuFamily = "ubuntu";
// Throws with the message on the Ubuntu family.
void assert_unreachable_on_ubuntu(std::string_view message = kUnreachableOnUbuntu);
// "ubuntu22" -> "Ubuntu 22"; "" for a name that names no supported release.
std::string lookup_pretty_distro(std::string_view name);

// Only while this module is loaded may clear_cache drop the instance.
inline constexpr std::string_view kClearCacheGuardModule = "Test::Zembra::OS";
void clear_cache();
void clear_cache_after_armorlinux_update();
// 1 when the disk cache was removed, 0 when the custom-OS link keeps it.
int flush_disk_caches();

// The instance, built on first use (from the identity when one is given
// with a build, else from detection).
const Instance& _instance(const std::vector<std::string>& identity = {});
// A new instance of the class of distro + major; for a release without a
// table, of its family class (by the distribution, then by the release
// file's ID_LIKE), and Zembra::OS::Linux when no family knows it; not kept.
Instance _new_instance(const std::string& os, const std::string& distro, const std::string& major,
                       const std::string& minor, const std::string& build);

}  // namespace Zembra::OS
