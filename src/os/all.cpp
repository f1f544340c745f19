/*
 * Keeps the property tables of the known Linux distributions and picks the class that answers for
 * a given name or version. The classes form a tree through their parent pointers: each holds just
 * the values it sets itself, and a lookup climbs from the most specific class towards the root,
 * Linux. The whole tree is built on the first call that needs it and is read-only afterwards, so
 * the pointers and references handed out last as long as the registry. Building has a fixed order:
 * parents before children, then the tables by major version, then the family classes that stand in
 * for releases without a table.
 */
#include "os/all.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace Zembra::OS {

// The nearest class wins. For Centos7 the property "package_manager" is missing in the class
// itself, is found as "yum" in Centos, and the "dnf" of Rpm further up is never reached. The
// pointer leads into the class's own map, so the caller does not own it; null means that no class
// up to the root has the property.
const Data::Value* DistroClass::find(std::string_view property) const {
  for (const DistroClass* c = this; c; c = c->parent) {
    auto it = c->properties.find(property);
    // Being present is what counts, not the value: a 0, an empty string or an empty list is a hit
    // and hides the parent's value. Armorlinux relies on this when its 0 for
    // "can_become_armorlinux" covers the 1 of Rhel.
    if (it != c->properties.end()) return &it->second;
  }
  return nullptr;
}

namespace All {

namespace {

using V = Data::Value;
using Props = std::map<std::string, V, std::less<>>;

// L and M state the kind of a value outright, so an empty list, L({}), stays distinct from an
// empty object, M({}), in the tables below.
V L(std::initializer_list<V> items) { return V::array(items); }
V M(std::initializer_list<std::pair<const std::string, V>> items) { return V::object(items); }

// ---- Zembra::OS::Linux: what holds for any Linux --------------------------
// A distribution that no family knows, by its ID or its ID_LIKE, lands here.
// What the command reads on every run has a value here that is safe on any
// Linux: services keep their own unit names, tools are looked up in the
// directories every distribution has, and the package queries go to the
// package database that the host has: dpkg's, else rpm's (Fedora, Oracle
// Linux, openSUSE and the like); where a tool is missing, a package query
// fails with a clear message naming it.
Props linux_props() {
  // This is the root table, where every climb ends. A property that is absent here, such as
  // "firewall", gives null for a host served by the plain Linux class, even though Apt and Rpm
  // both set it. Texts like "{distro} {major}" are stored as they stand; nothing in this file
  // fills in the braces. Switches are the numbers 0 and 1.
  return {
      {"arch", "x86_64"},
      {"base_distro", "linux"},
      {"binary_locations", M({{"lsof", "/usr/bin"}, {"named-checkconf", "/usr/sbin"}, {"service", "/usr/sbin"}})},
      {"cron_bin_path", "/usr/sbin/crond"},
      {"maillog_path", "/var/log/maillog"},
      {"package_manager", ""},
      {"package_manager_module", std::string(kHostBackend)},
      {"pretty_distro", "Linux"},
      {"retry_rpm_cmd_no_tty_hack", 0},
      {"systemd_service_name_map", M({})},
      {"at_eol", 0},
      {"can_be_elevated", 0},
      {"can_become_armorlinux", 0},
      {"can_clean_plugins_repo", 0},
      {"can_elevate_to", L({})},
      {"check_kernel_version_method", "uname"},
      {"check_ntpd_pid_method", "systemd"},
      {"crypto_policy_needs_sha1", 0},
      {"crypto_policy_os_provides_sha1_module", 0},
      {"db_additional_conf_files", L({})},
      {"db_disable_auth_socket", 0},
      {"default_gid_min", 1000},
      {"default_sys_gid_min", 201},
      {"default_sys_uid_min", 201},
      {"default_uid_min", 1000},
      {"display_name", "{distro} {major}.{minor}"},
      {"display_name_lite", "{distro} {major}"},
      {"dns_supported", 1},
      {"eol_advice", ""},
      {"experimental_url", ""},
      {"has_armorlinux_enhanced_quotas", 0},
      {"has_quota_support_for_xfs", 1},
      {"has_tcp_wrappers", 0},
      {"is_armorlinux", 0},
      {"is_experimental", 0},
      {"is_supported", 0},
      {"is_systemd", 1},
      {"kernel_supports_fs_protected_regular", 1},
      {"lsof_needs_prlimit", 0},
      {"mariadb_default_version", "10.11"},
      {"mariadb_minimum_supported_version", "10.5"},
      {"minor_distro_expected", ""},
      {"nat_server_buffer_connections", 0},
      {"nobody", "nobody"},
      {"openssl_escapes_subjects", 0},
      {"openssl_minimum_supported_version", "1.1.1"},
      {"package_descriptions", M({})},
      {"php_els_is_part_of_the_base_os", 0},
      {"postgresql_minimum_supported_version", "10"},
      {"rsync_old_args", 0},
      {"service_manager", "systemd"},
      {"setup_tz_method", "timedatectl"},
      {"ssh_supported_algorithms", L({"ssh-ed25519", "ecdsa-sha2-nistp256", "rsa-sha2-512", "rsa-sha2-256"})},
      {"support_needs_minor_at_least_at", ""},
      {"supports_3rdparty_dlm", 0},
      {"supports_hostaccess", 0},
      {"supports_guardscan_full", 1},
      {"supports_guardscan_av", 1},
      {"supports_guardscan_av_plus", 1},
      {"supports_inetd", 0},
      {"supports_livepatch", 0},
      {"supports_livepatch_free", 0},
      {"supports_letsencrypt_v2", 1},
      {"supports_or_can_become_armorlinux", 0},
      {"supports_phpels", 0},
      {"supports_plugins_repo", 1},
      {"supports_postgresql", 1},
      {"supports_syslogd", 0},
      {"supports_zembra_analytics", 1},
      {"supports_zembra_cloud_edition", 0},
      {"syslog_service_name", "rsyslog"},
      {"extcare_els_php_install_url", ""},
      {"unsupported_db_versions", L({})},
      {"vq4_modern_openssl", 1},
      {"who_wins_if_soft_gt_hard", "soft"},
      {"zqanalytics_zqos", "{distro}{major}"},
  };
}

// ---- Zembra::OS::Apt: the Debian family -----------------------------------
Props apt_props() {
  // An entry here replaces the one from Linux as a whole; lists and objects are not merged,
  // because the lookup stops at the first hit. That is why "binary_locations" repeats lsof,
  // named-checkconf and service beside its own additions. Modes are octal literals: 02775 is
  // stored as 1533, and without the leading zero it would be another mode. The kernel pattern is a
  // raw string, so its backslashes reach the value; it accepts 6.1.0-18-amd64 and refuses
  // 6.8.0-1009-aws.
  return {
      {"CAB_path", "/usr/share/ca-certificates/zembra"},
      {"bin_grub_mkconfig", "/usr/sbin/grub-mkconfig"},
      {"binary_locations", M({{"lsof", "/usr/bin"}, {"named-checkconf", "/usr/sbin"}, {"needrestart", "/usr/sbin"},
                               {"service", "/usr/sbin"}, {"update-alternatives", "/usr/bin"}, {"update-rc.d", "/usr/sbin"}})},
      {"binary_sync_source", "linux-u"},
      {"check_reboot_method", "reboot-required-file"},
      {"cron_bin_path", "/usr/sbin/cron"},
      {"db_mariadb_default_conf_file", "/etc/mysql/my.cnf"},
      {"db_mariadb_start_file", "/usr/share/mysql/mysql-systemd-start"},
      {"db_needs_preseed", 1},
      {"db_package_manager_key_params", M({{"keyring", "/etc/apt/keyrings/mariadb.gpg"}})},
      {"dns_named_basedir", "/var/cache/bind"},
      {"dns_named_conf", "/etc/bind/named.conf"},
      {"dns_named_log", "/var/log/named"},
      {"etc_shadow_groups", L({"shadow"})},
      {"etc_shadow_perms", L({0, 42, 0640})},
      {"firewall", "ufw"},
      {"firewall_module", "NFTables"},
      {"has_wheel_group", 0},
      {"iptables_ipv4_savefile", "/etc/iptables/rules.v4"},
      {"iptables_ipv6_savefile", "/etc/iptables/rules.v6"},
      {"is_apt_based", 1},
      {"is_rpm_based", 0},
      {"is_yum_based", 0},
      {"vaultbackup_repo_pkg", "vaultbackup-repo-{distro}{major}.deb"},
      {"kernel_package_pattern", "linux-image-*"},
      {"known_mariadb_deps", M({{"libmariadb3", ""}, {"mariadb-common", ""}})},
      {"maillog_path", "/var/log/mail.log"},
      {"mariadb_incompatible_packages", L({"mysql-server", "mysql-client", "mysql-common"})},
      {"mariadb_packages", L({"mariadb-server", "mariadb-client", "mariadb-common"})},
      {"mariadb_repo_template", "deb [signed-by=/etc/apt/keyrings/mariadb.gpg] https://deb.mariadb.org/###MARIADB_VERSION###/{distro} {major} main"},
      {"mariadb_versions_use_repo_template", L({"10.6", "10.11", "11.4"})},
      {"mysql_community_packages", L({"mysql-community-server", "mysql-community-client"})},
      {"mysql_dependencies", L({"libaio1", "libmecab2"})},
      {"mysql_incompatible", L({"mariadb-server", "mariadb-client"})},
      {"mysql_repo_template", "deb [signed-by=/etc/apt/keyrings/mysql.gpg] http://repo.mysql.com/apt/{distro} {major} mysql-###MYSQL_VERSION###"},
      {"mysql_versions_use_repo_template", L({"8.0", "8.4"})},
      {"networking", "ifupdown"},
      {"nftables_config_file", "/etc/nftables.conf"},
      {"nogroup", "nogroup"},
      {"outdated_processes_check", "needrestart"},
      {"outdated_services_check", "needrestart"},
      {"package_ImageMagick_Devel", "libmagickwand-dev"},
      {"package_MySQL_Shell", "mysql-shell"},
      {"package_crond", "cron"},
      {"package_manager", "apt"},
      {"package_manager_module", "Apt"},
      {"package_release_distro_tag", "~{distro}{major}"},
      {"package_repositories", L({"main", "universe"})},
      {"packages_arch", "amd64"},
      {"packages_for_kvx", L({"qemu-guest-agent"})},
      {"packages_required", L({"bzip2", "cron", "gnupg", "lsof", "perl", "procps", "psmisc", "rsyslog", "tar", "xz-utils"})},
      {"packages_supplemental", L({"net-tools", "sysstat"})},
      {"packages_supplemental_epel", L({})},
      {"pam_file_controlling_crypt_algo", "/etc/pam.d/common-password"},
      {"plugins_repo_url", "https://repo.zembra.example/plugins/apt/{distro}/{major}"},
      {"postgresql_initdb_commands", L({"/usr/bin/pg_createcluster"})},
      {"postgresql_packages", L({"postgresql", "postgresql-contrib"})},
      {"postgresql_service_aliases", L({"postgresql"})},
      {"prelink_config_path", "/etc/default/prelink"},
      {"program_to_apply_kernel_args", "/usr/sbin/update-grub"},
      {"quota_packages_conditional", M({{"quota", "linux-image-extra-virtual"}})},
      {"repo_dir", "/etc/apt/sources.list.d"},
      {"repo_suffix", ".list"},
      {"retry_rpm_cmd_no_tty_hack", 0},
      {"rpm_versions_system", "apt"},
      {"rsyslog_triggered_by_socket", 1},
      {"security_service", "apparmor"},
      {"ssh_service_name", "ssh"},
      {"stock_kernel_version_regex", R"(^[0-9]+\.[0-9]+\.[0-9]+-[0-9]+-(?:amd64|generic)$)"},
      {"sudoers", "sudo"},
      {"sysconfig_network", ""},
      {"system_exclude_rules", M({})},
      {"system_package_providing_interpreter", "perl-base"},
      {"systemd_service_name_map", M({{"crond", "cron"}, {"exim", "exim4"}, {"named", "bind9"}, {"sshd", "ssh"},
                                       {"mysql", "mariadb"}})},
      {"user_crontab_dir", "/var/spool/cron/crontabs"},
      {"var_named_permissions", M({{"mode", 02775}, {"ownership", L({"root", "bind"})}})},
      {"vq4_conflicting_apache_distro_packages", L({"apache2", "apache2-bin", "apache2-data"})},
      {"vq4_from_bare_repo_path", "/etc/apt/sources.list.d/vq4.list"},
      {"vq4_from_bare_repo_url", "https://repo.zembra.example/vq4/apt/{distro}/{major}"},
      {"vq4_from_pkg_reponame", "vq4"},
      {"vq4_from_pkg_url", "https://repo.zembra.example/vq4/apt/vq4-repo_latest.deb"},
      {"vq4_install_bare_repo", 1},
      {"vq4_install_from_profile_enforce_packages", L({})},
      {"vq4_install_repo_from_package", 0},
      {"vq4tooling", L({"vq4-tooling"})},
      {"vq4tooling_all", L({"vq4-tooling", "vq4-tooling-extra"})},
      {"vq4tooling_lumbra", L({})},
      {"zqsc_from_bare_repo_key_url", "https://repo.zembra.example/zqsc/apt/key.gpg"},
      {"zqsc_from_bare_repo_path", "/etc/apt/sources.list.d/zqsc.list"},
      {"zqsc_from_bare_repo_url", "https://repo.zembra.example/zqsc/apt/{distro}/{major}"},
  };
}

// ---- Zembra::OS::Rpm: the RPM families --------------------------------------
Props rpm_props() {
  // A property added here without a counterpart in apt_props or linux_props is null on the Debian
  // family, so shared code needs it in both places or a default in Linux. Repository templates
  // carry two kinds of marks, {major} in braces and ###...### for database versions, and both are
  // stored unreplaced. The kernel pattern accepts 5.14.0-427.13.1.el9_4.x86_64: the dots after the
  // dash are allowed, and so is the underscore after "el".
  return {
      {"CAB_path", "/etc/pki/ca-trust/source/anchors"},
      {"bin_grub_mkconfig", "/usr/sbin/grub2-mkconfig"},
      {"binary_locations", M({{"lsof", "/usr/bin"}, {"named-checkconf", "/usr/sbin"}, {"needs-restarting", "/usr/bin"},
                               {"service", "/usr/sbin"}, {"alternatives", "/usr/sbin"}, {"chkconfig", "/usr/sbin"}})},
      {"binary_sync_source", "linux-c"},
      {"check_reboot_method", "needs-restarting"},
      {"cron_bin_path", "/usr/sbin/crond"},
      {"db_mariadb_default_conf_file", "/etc/my.cnf"},
      {"db_mariadb_start_file", "/usr/libexec/mariadbd"},
      {"db_needs_preseed", 0},
      {"db_package_manager_key_params", M({{"gpgkey", "https://rpm.mariadb.org/RPM-GPG-KEY-MariaDB"}})},
      {"dns_named_basedir", "/var/named"},
      {"dns_named_conf", "/etc/named.conf"},
      {"dns_named_log", "/var/log/named"},
      {"etc_shadow_groups", L({"root"})},
      {"etc_shadow_perms", L({0, 0, 0})},
      {"firewall", "firewalld"},
      {"firewall_module", "Firewalld"},
      {"has_wheel_group", 1},
      {"iptables_ipv4_savefile", "/etc/sysconfig/iptables"},
      {"iptables_ipv6_savefile", "/etc/sysconfig/ip6tables"},
      {"is_apt_based", 0},
      {"is_rpm_based", 1},
      {"is_yum_based", 1},
      {"vaultbackup_repo_pkg", "vaultbackup-repo-el{major}.rpm"},
      {"kernel_package_pattern", "kernel-*"},
      {"known_mariadb_deps", M({{"mariadb-connector-c", ""}, {"mariadb-connector-c-config", ""}})},
      {"maillog_path", "/var/log/maillog"},
      {"mariadb_incompatible_packages", L({"mysql-server", "mysql-libs"})},
      {"mariadb_packages", L({"MariaDB-server", "MariaDB-client", "MariaDB-common"})},
      {"mariadb_repo_template", "[MariaDB###MARIADB_FLAT_VERSION###]\nname=MariaDB###MARIADB_FLAT_VERSION###\nbaseurl=https://rpm.mariadb.org/###MARIADB_VERSION###/rhel/{major}/x86_64\ngpgcheck=1\n"},
      {"mariadb_versions_use_repo_template", L({"10.6", "10.11", "11.4"})},
      {"mysql_community_packages", L({"mysql-community-server", "mysql-community-client"})},
      {"mysql_dependencies", L({"libaio", "numactl-libs"})},
      {"mysql_incompatible", L({"MariaDB-server", "MariaDB-client", "mariadb-server"})},
      {"mysql_repo_template", "[Mysql###MYSQL_FLAT_VERSION###-community]\nname=MySQL ###MYSQL_VERSION### Community Server\nbaseurl=http://repo.mysql.com/yum/mysql-###MYSQL_VERSION###-community/el/{major}/x86_64\ngpgcheck=1\n"},
      {"mysql_versions_use_repo_template", L({"8.0", "8.4"})},
      {"networking", "NetworkManager"},
      {"nftables_config_file", "/etc/sysconfig/nftables.conf"},
      {"nogroup", "nobody"},
      {"outdated_processes_check", "needs-restarting"},
      {"outdated_services_check", "needs-restarting"},
      {"package_ImageMagick_Devel", "ImageMagick-devel"},
      {"package_MySQL_Shell", "mysql-shell"},
      {"package_crond", "cronie"},
      {"package_manager", "dnf"},
      {"package_manager_module", "Yum"},
      {"package_release_distro_tag", ".el{major}"},
      {"package_repositories", L({"baseos", "appstream", "epel"})},
      {"packages_arch", "x86_64"},
      {"packages_for_kvx", L({"qemu-guest-agent"})},
      {"packages_required", L({"bzip2", "cronie", "gnupg2", "lsof", "perl", "procps-ng", "psmisc", "rsyslog", "tar", "xz"})},
      {"packages_supplemental", L({"net-tools", "sysstat"})},
      {"packages_supplemental_epel", L({"htop"})},
      {"pam_file_controlling_crypt_algo", "/etc/pam.d/system-auth"},
      {"plugins_repo_url", "https://repo.zembra.example/plugins/rpm/el{major}"},
      {"postgresql_initdb_commands", L({"/usr/bin/postgresql-setup", "--initdb"})},
      {"postgresql_packages", L({"postgresql", "postgresql-server", "postgresql-contrib"})},
      {"postgresql_service_aliases", L({"postgresql"})},
      {"prelink_config_path", "/etc/sysconfig/prelink"},
      {"program_to_apply_kernel_args", "/usr/sbin/grubby"},
      {"quota_packages_conditional", M({{"quota", "kernel-modules-extra"}})},
      {"repo_dir", "/etc/yum.repos.d"},
      {"repo_suffix", ".repo"},
      {"retry_rpm_cmd_no_tty_hack", 0},
      {"rpm_versions_system", "rpm"},
      {"rsyslog_triggered_by_socket", 0},
      {"security_service", "selinux"},
      {"ssh_service_name", "sshd"},
      {"stock_kernel_version_regex", R"(^[0-9]+\.[0-9]+\.[0-9]+-[0-9.]+\.el[0-9_]+\.x86_64$)"},
      {"sudoers", "wheel"},
      {"sysconfig_network", "/etc/sysconfig/network"},
      {"system_exclude_rules", M({{"dovecot", "dovecot*"}, {"exim", "exim*"}, {"php", "php*"}})},
      {"system_package_providing_interpreter", "perl-interpreter"},
      {"systemd_service_name_map", M({{"mysql", "mariadb"}})},
      {"user_crontab_dir", "/var/spool/cron"},
      {"var_named_permissions", M({{"mode", 0750}, {"ownership", L({"named", "named"})}})},
      {"vq4_conflicting_apache_distro_packages", L({"httpd", "httpd-tools", "mod_ssl"})},
      {"vq4_from_bare_repo_path", "/etc/yum.repos.d/vq4.repo"},
      {"vq4_from_bare_repo_url", "https://repo.zembra.example/vq4/rpm/el{major}"},
      {"vq4_from_pkg_reponame", "vq4"},
      {"vq4_from_pkg_url", "https://repo.zembra.example/vq4/rpm/vq4-repo-latest.noarch.rpm"},
      {"vq4_install_bare_repo", 0},
      {"vq4_install_from_profile_enforce_packages", L({})},
      {"vq4_install_repo_from_package", 1},
      {"vq4tooling", L({"vq4-tooling"})},
      {"vq4tooling_all", L({"vq4-tooling", "vq4-tooling-extra"})},
      {"vq4tooling_lumbra", L({})},
      {"who_wins_if_soft_gt_hard", "hard"},
      {"zqsc_from_bare_repo_key_url", "https://repo.zembra.example/zqsc/rpm/RPM-GPG-KEY-zqsc"},
      {"zqsc_from_bare_repo_path", "/etc/yum.repos.d/zqsc.repo"},
      {"zqsc_from_bare_repo_url", "https://repo.zembra.example/zqsc/rpm/el{major}"},
  };
}

// Owns all the classes. The members classes and families hold the objects, while tables and the
// parent pointers only borrow them. Nothing may be removed or replaced once it is in, since a
// child would be left with a dangling parent.
struct Registry {
  // Keyed by the full name, prefix included. Each object sits behind a unique_ptr, so its address
  // stays the same when ownership moves into the map. The transparent comparison lets find_class
  // search with a string_view without building a string.
  std::map<std::string, std::unique_ptr<DistroClass>, std::less<>> classes;
  // Filled by release() in the order of the calls; the constructor later reads it to build the
  // tables, so a release registered after that step would get no family class.
  std::vector<std::pair<std::string, int>> supported;
  // Distribution class-name part to its tables by major, and to the
  // classes that serve its releases without a table of their own, one per
  // table whose values they hold.
  std::map<std::string, std::map<int, const DistroClass*>, std::less<>> tables;
  // A family class bears the distribution's name without the major, so its name equals that of the
  // plain class in classes. The two are different objects: find_class gives the plain one,
  // family_class the one from here.
  std::map<std::string, std::map<int, std::unique_ptr<DistroClass>>, std::less<>> families;

  // The parent must have been added before, or be null for the root. The pointer returned is
  // borrowed from the registry and serves as the parent of later classes.
  const DistroClass* add(std::string short_name, const DistroClass* parent, Props props) {
    std::string name = std::string(kClassPrefix) + short_name;
    // A class is made once: its children keep a pointer to it.
    if (classes.count(name)) throw std::logic_error("OS class " + name + " made twice");
    // The name is copied into the object, not moved, because it is needed again as the map key.
    auto c = std::make_unique<DistroClass>(DistroClass{name, parent, std::move(props)});
    // Taken before the move below, after which c is empty.
    const DistroClass* p = c.get();
    classes[name] = std::move(c);
    return p;
  }
  // A supported release: its own class under the distribution's class.
  void release(const std::string& distro, int major, const DistroClass* parent, Props props = {}) {
    // emplace leaves an existing entry alone, so a release that brings its own "is_supported"
    // keeps it; the others get 1, which hides the 0 from Linux.
    props.emplace("is_supported", 1);
    // add() comes first because it throws on a duplicate. The list of supported releases then
    // never names a class that was not made, and the later classes.at() on its entries finds each
    // one.
    add(distro + std::to_string(major), parent, std::move(props));
    supported.emplace_back(distro, major);
  }

  Registry() {
    // The null parent ends the climb in DistroClass::find.
    const DistroClass* linux_c = add("Linux", nullptr, linux_props());
    const DistroClass* apt = add("Apt", linux_c, apt_props());
    const DistroClass* rpm = add("Rpm", linux_c, rpm_props());

    // The repositories given here replace the "main" and "universe" of Apt entirely, so Debian
    // answers "main" and "contrib".
    const DistroClass* debian = add("Debian", apt, {
        {"base_distro", "debian"}, {"pretty_distro", "Debian"},
        {"display_name", "Debian {major}"}, {"display_name_lite", "Debian {major}"},
        {"package_repositories", L({"main", "contrib"})}});
    // The chain for this release is Debian12, Debian, Apt, Linux. The codename is set at the
    // release, since it differs between versions of one distribution.
    release("Debian", 12, debian, {{"release_codename", "bookworm"}});

    const DistroClass* ubuntu = add("Ubuntu", apt, {
        {"base_distro", "ubuntu"}, {"pretty_distro", "Ubuntu"},
        {"display_name", "Ubuntu {major}.{minor}"}, {"display_name_lite", "Ubuntu {major}"},
        {"networking", "netplan"}, {"supports_livepatch", 1}, {"supports_livepatch_free", 1},
        {"check_kernel_version_method", "boot-image"}});
    release("Ubuntu", 22, ubuntu, {{"release_codename", "jammy"}});
    release("Ubuntu", 24, ubuntu, {{"release_codename", "noble"}, {"has_tcp_wrappers", 0}});

    // AlmaLinux, Rocky, CentOS and ArmorLinux hang under this class, so what is set here reaches
    // them too unless they override it; their "base_distro" of "rhel" comes this way. A value
    // meant for Red Hat's own releases alone belongs in the props of those releases.
    const DistroClass* rhel = add("Rhel", rpm, {
        {"base_distro", "rhel"}, {"pretty_distro", "Red Hat Enterprise Linux"},
        {"display_name", "{distro} {major}.{minor}"}, {"release_codename", ""},
        {"can_become_armorlinux", 1}, {"supports_or_can_become_armorlinux", 1},
        {"supports_phpels", 1}, {"crypto_policy_needs_sha1", 1}});
    // One family class each, made once: every release class points at it.
    const DistroClass* alma =
        add("Almalinux", rhel, {{"pretty_distro", "AlmaLinux"}, {"display_name", "AlmaLinux {major}.{minor}"}});
    const DistroClass* rocky =
        add("Rocky", rhel, {{"pretty_distro", "Rocky Linux"}, {"display_name", "Rocky Linux {major}.{minor}"}});
    // Makes six releases, the three distributions for 8 and then for 9. That is also their order
    // in the supported list. release() takes its props by value, so one el serves all three calls.
    for (int major : {8, 9}) {
      // Gives 0 for major 8 and 1 for major 9.
      Props el = {{"crypto_policy_os_provides_sha1_module", major >= 9 ? 1 : 0}};
      release("Rhel", major, rhel, el);
      release("Almalinux", major, alma, el);
      release("Rocky", major, rocky, el);
    }
    // Out of support, kept so that an old server still answers; yum, and rpm
    // runs by root want a terminal there.
    const DistroClass* centos = add("Centos", rhel, {
        {"pretty_distro", "CentOS"}, {"display_name", "CentOS {major}.{minor}.{build}"},
        {"at_eol", 1}, {"eol_advice", "Migrate this server to a supported distribution."},
        {"package_manager", "yum"}, {"retry_rpm_cmd_no_tty_hack", 1}, {"has_tcp_wrappers", 1}});
    // Goes through add(), not release(), so "is_supported" stays at the 0 from Linux and the
    // supported list leaves CentOS 7 out. The class has no values of its own; they come from
    // Centos and above.
    add("Centos7", centos, {});

    // As a child of Rhel it would inherit "can_become_armorlinux" as 1, hence the explicit 0. The
    // inherited 1 for "supports_or_can_become_armorlinux" is left in force.
    const DistroClass* armor = add("Armorlinux", rhel, {
        {"pretty_distro", "ArmorLinux"}, {"display_name", "ArmorLinux {major}.{minor}"},
        {"is_armorlinux", 1}, {"can_become_armorlinux", 0}, {"has_armorlinux_enhanced_quotas", 1},
        {"supports_3rdparty_dlm", 1}});
    for (int major : {8, 9}) release("Armorlinux", major, armor);

    // A release without a table of its own is served by the distribution's
    // family class with the values of one of its tables.  It is no
    // supported release.
    for (const auto& [distro, major] : supported)
      tables[distro][major] = classes.at(std::string(kClassPrefix) + distro + std::to_string(major)).get();
    // CentOS 7 is the rebuild of RHEL 7: its table serves the family's 7.
    tables["Rhel"][7] = classes.at(std::string(kClassPrefix) + "Centos7").get();
    // Runs after tables is complete, the extra RHEL 7 entry included, as each entry yields one
    // family class. The parent of a family class is the table's class, so it answers with that
    // release's values, except for its own "is_supported" of 0, which hides the 1 of a supported
    // release. For RHEL 7 the climb goes from the family class through Centos7, Centos, Rhel and
    // Rpm to Linux, so the package manager there is "yum".
    for (const auto& [distro, by_major] : tables)
      for (const auto& [major, table] : by_major)
        families[distro][major] = std::make_unique<DistroClass>(
            DistroClass{std::string(kClassPrefix) + distro, table, {{"is_supported", 0}}});
  }
};

const Registry& registry() {
  // A local static is initialised on the first call, and just once even if several threads arrive
  // together. Should the constructor throw, the exception reaches the caller and the next call
  // tries again. Being const, the registry can be read from then on without a lock.
  static const Registry r;
  return r;
}

}  // namespace

const DistroClass* find_class(std::string_view name) {
  const auto& classes = registry().classes;
  auto it = classes.find(name);
  return it == classes.end() ? nullptr : it->second.get();
}

// Dereferenced without a test, so kLinuxClass has to equal the name under which the constructor
// adds "Linux".
const DistroClass& linux_class() { return *find_class(kLinuxClass); }

// Picks the table with the highest major that is not above the one asked for: "Rhel" with "10"
// gets the values of 9, and with "6", older than all tables, those of 7. The distro is the
// class-name part in its exact spelling, such as "Almalinux". Even a major that has its own table,
// like Debian 12, gets the family class here, with "is_supported" 0, so a caller that wants the
// release itself must ask find_class.
const DistroClass* family_class(std::string_view distro, std::string_view major) {
  const auto& families = registry().families;
  auto it = families.find(distro);
  // Null for a distribution without tables. "Centos" is one of them: its class exists, but its
  // single release is filed under "Rhel". The test for an empty map guards the begin() and
  // rbegin() below, which need at least one entry.
  if (it == families.end() || it->second.empty()) return nullptr;
  const auto& by_major = it->second;
  int m = 0;
  // Fewer than ten digits keep std::stoi within an int, as 999999999 still fits, so it cannot
  // throw here. Anything else counts as no version: "22.04" has a dot and gets the newest Ubuntu
  // table, 24, not 22. Callers must therefore pass the major alone.
  const bool numeric = !major.empty() && major.size() < 10 &&
                       major.find_first_not_of("0123456789") == std::string_view::npos;
  if (!numeric) return by_major.rbegin()->second.get();  // no version: the newest
  m = std::stoi(std::string(major));
  // upper_bound finds the first major greater than m, so the entry before it is the highest one
  // not above m. With Ubuntu's 22 and 24, asking for 23 lands on 24 and steps back to 22; asking
  // for 26 lands on the end and steps back to 24.
  auto above = by_major.upper_bound(m);
  if (above == by_major.begin()) return by_major.begin()->second.get();  // older than all: the oldest
  // Stepping back is valid even from the end, because the map is not empty and the case of begin()
  // has already returned.
  return std::prev(above)->second.get();
}

// The names come sorted, as the map keeps them, and include the classes that are no release, such
// as Linux, Apt and Rpm. Family classes are not listed separately, since they share the name of
// their distribution's class.
std::vector<std::string> class_names() {
  std::vector<std::string> names;
  for (const auto& [name, c] : registry().classes) names.push_back(name);
  return names;
}

// In order of registration, starting with Debian 12 and ending with ArmorLinux 9. The first part
// of each pair is the class-name part without the prefix, the form that family_class expects. The
// reference stays valid as long as the registry does.
const std::vector<std::pair<std::string, int>>& supported_distros() { return registry().supported; }

}  // namespace All
}  // namespace Zembra::OS
