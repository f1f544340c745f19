#include "os/os.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>

#include <fmt/format.h>

#include "data/load_module.h"
#include "os/timezones.h"
#include "errors/errno_guard.h"
#include "errors/exception.h"
#include "os/sys_bootstrap.h"

namespace Zembra::OS {

namespace {

constexpr const char* kNotAProperty = "“{}” is not an OS property.";
constexpr const char* kNotAnswered = "{} does not answer the OS property “{}”.";
constexpr const char* kNotAList = "The OS property “{}” is not a list.";
constexpr const char* kNotAMap = "The OS property “{}” is not a map.";
constexpr const char* kClearCacheRefused = "The OS instance may only be dropped by the tests.";
// The os field when the identity gives none.
constexpr const char* kDefaultOs = "unknown";
constexpr char kPrettySeparator = ' ';
constexpr std::string_view kReleaseCodename = "release_codename";

const std::vector<std::string> kMethods = {
    "CAB_path", "arch", "at_eol", "base_distro", "bin_grub_mkconfig", "binary_locations",
    "binary_sync_source", "can_be_elevated", "can_become_armorlinux", "can_clean_plugins_repo",
    "can_elevate_to", "check_kernel_version_method", "check_ntpd_pid_method", "check_reboot_method",
    "cron_bin_path", "crypto_policy_needs_sha1", "crypto_policy_os_provides_sha1_module",
    "db_additional_conf_files", "db_disable_auth_socket", "db_mariadb_default_conf_file",
    "db_mariadb_start_file", "db_needs_preseed", "db_package_manager_key_params", "default_gid_min",
    "default_sys_gid_min", "default_sys_uid_min", "default_uid_min", "display_name", "display_name_lite",
    "dns_named_basedir", "dns_named_conf", "dns_named_log", "dns_supported", "eol_advice",
    "etc_shadow_groups", "etc_shadow_perms", "experimental_url", "firewall", "firewall_module",
    "has_armorlinux_enhanced_quotas", "has_quota_support_for_xfs", "has_tcp_wrappers", "has_wheel_group",
    "iptables_ipv4_savefile", "iptables_ipv6_savefile", "is_apt_based", "is_armorlinux", "is_experimental",
    "is_rpm_based", "is_supported", "is_systemd", "is_yum_based", "vaultbackup_repo_pkg",
    "kernel_package_pattern", "kernel_supports_fs_protected_regular", "known_mariadb_deps",
    "lsof_needs_prlimit", "maillog_path", "mariadb_default_version", "mariadb_incompatible_packages",
    "mariadb_minimum_supported_version", "mariadb_packages", "mariadb_repo_template",
    "mariadb_versions_use_repo_template", "minor_distro_expected", "mysql_community_packages",
    "mysql_dependencies", "mysql_incompatible", "mysql_repo_template", "mysql_versions_use_repo_template",
    "nat_server_buffer_connections", "networking", "nftables_config_file", "nobody", "nogroup",
    "openssl_escapes_subjects", "openssl_minimum_supported_version", "outdated_processes_check",
    "outdated_services_check", "package_ImageMagick_Devel", "package_MySQL_Shell", "package_crond",
    "package_descriptions", "package_manager", "package_manager_module", "package_release_distro_tag",
    "package_repositories", "packages_arch", "packages_for_kvx", "packages_required",
    "packages_supplemental", "packages_supplemental_epel", "pam_file_controlling_crypt_algo",
    "php_els_is_part_of_the_base_os", "plugins_repo_url", "postgresql_initdb_commands",
    "postgresql_minimum_supported_version", "postgresql_packages", "postgresql_service_aliases",
    "prelink_config_path", "pretty_distro", "program_to_apply_kernel_args", "quota_packages_conditional",
    "release_codename", "repo_dir", "repo_suffix", "retry_rpm_cmd_no_tty_hack", "rpm_versions_system",
    "rsync_old_args", "rsyslog_triggered_by_socket", "security_service", "service_manager",
    "setup_tz_method", "ssh_service_name", "ssh_supported_algorithms", "stock_kernel_version_regex",
    "sudoers", "support_needs_minor_at_least_at", "supports_3rdparty_dlm", "supports_hostaccess",
    "supports_guardscan_full", "supports_guardscan_av", "supports_guardscan_av_plus", "supports_inetd",
    "supports_livepatch", "supports_livepatch_free", "supports_letsencrypt_v2",
    "supports_or_can_become_armorlinux", "supports_phpels", "supports_plugins_repo", "supports_postgresql",
    "supports_syslogd", "supports_zembra_analytics", "supports_zembra_cloud_edition", "sysconfig_network",
    "syslog_service_name", "system_exclude_rules", "system_package_providing_interpreter",
    "systemd_service_name_map", "extcare_els_php_install_url", "unsupported_db_versions",
    "user_crontab_dir", "var_named_permissions", "vq4_conflicting_apache_distro_packages",
    "vq4_from_bare_repo_path", "vq4_from_bare_repo_url", "vq4_from_pkg_reponame", "vq4_from_pkg_url",
    "vq4_install_bare_repo", "vq4_install_from_profile_enforce_packages", "vq4_install_repo_from_package",
    "vq4_modern_openssl", "vq4tooling", "vq4tooling_all", "vq4tooling_lumbra", "who_wins_if_soft_gt_hard",
    "zqanalytics_zqos", "zqsc_from_bare_repo_key_url", "zqsc_from_bare_repo_path",
    "zqsc_from_bare_repo_url",
};

std::unique_ptr<Instance> instance;

// The time-zone code sits below this layer and asks through its hook.
const bool tz_hook_set = (Timezones::setup_tz_method_hook = &setup_tz_method, true);

// {distro}, {major}, {minor} and {build} in a string value.
Data::Value expand(const Data::Value& v, const Instance& in) {
  if (!v.is_string()) return v;
  std::string s = v.as_string();
  if (s.find('{') == std::string::npos) return v;
  if (s == All::kHostBackend) {
    struct stat st {};
    return Data::Value(::stat(All::DPKG_DATABASE.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? "Apt" : "Yum");
  }
  for (auto [key, value] : {std::pair<const char*, const std::string*>{"{distro}", &in.distro},
                            {"{major}", &in.major}, {"{minor}", &in.minor}, {"{build}", &in.build}}) {
    for (size_t pos; (pos = s.find(key)) != std::string::npos;) s.replace(pos, std::string_view(key).size(), *value);
  }
  return Data::Value(s);
}

std::map<std::string, std::string> as_text_map(std::string_view name) {
  Data::Value v = property(name);
  if (!v.is_object()) throw Exception::create_base_raw(fmt::format(kNotAMap, name));
  std::map<std::string, std::string> out;
  for (const auto& [k, val] : v.as_object()) out[k] = val.to_text();
  return out;
}

std::string upper_first(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

bool link_readable(const std::string& path) {
  char buf[PATH_MAX];
  return ::readlink(path.c_str(), buf, sizeof buf) >= 0;
}

}  // namespace

const std::vector<std::string>& supported_methods() {
  static const std::vector<std::string> sorted = [] {
    std::vector<std::string> v = kMethods;
    std::sort(v.begin(), v.end());
    return v;
  }();
  return sorted;
}

bool is_property(std::string_view name) {
  return std::binary_search(supported_methods().begin(), supported_methods().end(), name);
}

Data::Value property_of(const Instance& in, std::string_view name) {
  if (!is_property(name)) throw Exception::create_base_raw(fmt::format(kNotAProperty, name));
  const Data::Value* v = in.cls->find(name);
  if (!v) throw Exception::create_base_raw(fmt::format(kNotAnswered, in.class_name(), name));
  if (name == kReleaseCodename && in.release_codename) return Data::Value(*in.release_codename);
  return expand(*v, in);
}

Data::Value property(std::string_view name) {
  if (!is_property(name)) throw Exception::create_base_raw(fmt::format(kNotAProperty, name));
  return property_of(_instance(), name);
}

std::map<std::string, std::string> binary_locations() { return as_text_map("binary_locations"); }
std::map<std::string, std::string> systemd_service_name_map() { return as_text_map("systemd_service_name_map"); }
std::string package_manager_module() { return property("package_manager_module").to_text(); }
std::string package_manager() { return property("package_manager").to_text(); }
bool retry_rpm_cmd_no_tty_hack() { return property("retry_rpm_cmd_no_tty_hack").truthy(); }
std::string cron_bin_path() { return property("cron_bin_path").to_text(); }
std::string maillog_path() { return property("maillog_path").to_text(); }
std::string setup_tz_method() { return property("setup_tz_method").to_text(); }
std::string base_distro() { return property("base_distro").to_text(); }

std::string distro() { return _instance().distro; }
std::string major() { return _instance().major; }
std::string minor() { return _instance().minor; }
std::string build() { return _instance().build; }

int list_contains_value(std::string_view key, const std::optional<std::string>& value) {
  const Instance& in = _instance();
  const Data::Value* v = in.cls->find(key);
  if (!v || !v->is_array()) throw Exception::create_base_raw(fmt::format(kNotAList, key));
  for (const auto& item : v->as_array()) {
    if (!value) {
      if (item.is_null()) return 1;
    } else if (!item.is_null() && expand(item, in).to_text() == *value) {
      return 1;
    }
  }
  return 0;
}

void assert_unreachable_on_ubuntu(std::string_view message) {
  if (base_distro() == kUbuntuFamily) throw Exception::create_base_raw(std::string(message));
}

std::string lookup_pretty_distro(std::string_view name) {
  std::string n = upper_first(std::string(name));
  size_t i = 0;
  while (i < n.size() && ((n[i] >= 'a' && n[i] <= 'z') || (n[i] >= 'A' && n[i] <= 'Z'))) ++i;
  std::string letters = n.substr(0, i), digits = n.substr(i);
  if (letters.empty() || digits.empty() || digits == "0" || digits.size() > 9) return {};
  if (digits.find_first_not_of("0123456789") != std::string::npos) return {};
  const int major = std::stoi(digits);
  bool listed = false;
  for (const auto& [d, m] : All::supported_distros()) listed = listed || (d == letters && m == major);
  if (!listed) return {};
  const DistroClass* cls = All::find_class(std::string(All::kClassPrefix) + letters + std::to_string(major));
  const Data::Value* pretty = cls ? cls->find("pretty_distro") : nullptr;
  if (!pretty) return {};
  return pretty->to_text() + kPrettySeparator + std::to_string(major);
}

void clear_cache() {
  if (!LoadModule::module_is_loaded(std::string(kClearCacheGuardModule)))
    throw Exception::create_base_raw(kClearCacheRefused);
  instance.reset();
}

void clear_cache_after_armorlinux_update() { instance.reset(); }

int flush_disk_caches() {
  ErrnoGuard keep;
  if (link_readable(SysBootstrap::CUSTOM_OS_LINK)) return 0;
  ::unlink(SysBootstrap::CACHE_LINK.c_str());
  return 1;
}

Instance _new_instance(const std::string& os, const std::string& distro, const std::string& major,
                       const std::string& minor, const std::string& build) {
  // A release without a version has no table of its own.
  const DistroClass* cls =
      major.empty() ? nullptr : All::find_class(std::string(All::kClassPrefix) + upper_first(distro) + major);
  // No table for this release: its family by ID, else by ID_LIKE.
  if (!cls) cls = All::family_class(upper_first(distro), major);
  if (!cls) {
    for (const auto& like : SysBootstrap::_read_os_release_like(distro))
      if ((cls = All::family_class(upper_first(like), major))) break;
  }
  if (!cls) cls = &All::linux_class();
  Instance in{cls, os.empty() ? kDefaultOs : os, distro, major, minor, build};
  if (cls->find(kReleaseCodename)) {
    auto codename = SysBootstrap::_read_os_release_value(distro, major, SysBootstrap::kCodenameKey);
    if (codename && !codename->empty()) in.release_codename = codename;
  }
  return in;
}

const Instance& _instance(const std::vector<std::string>& identity) {
  if (instance) return *instance;
  std::vector<std::string> f = identity;
  if (f.size() < 5 || f[4].empty()) f = SysBootstrap::get_os_info(SysBootstrap::GUARD_PHRASE);
  instance = std::make_unique<Instance>(_new_instance(f[0], f[1], f[2], f[3], f[4]));
  return *instance;
}

}  // namespace Zembra::OS
