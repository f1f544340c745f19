// Zembra::Pkgr: the one entry point to the package manager.  Each function
// forwards to the back-end of the process, chosen once by the OS property
// package_manager_module (Zembra::Pkgr::Apt or Zembra::Pkgr::Yum).
//
//   auto v = Zembra::Pkgr::get_package_version("nginx");   // nullopt: not installed
//
// Package names and paths that a tool would read as an option (a leading
// "-") are refused with InvalidParameter.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkgr/base.h"

namespace Zembra::Pkgr {

inline constexpr const char* kBackendPrefix = "Zembra::Pkgr::";
inline constexpr const char* kNoFiles = "No file was given to look up its owner.";
inline constexpr const char* kUnknownBackend = "There is no package-manager back-end “{}”.";
// Seconds the installability check may take (tests shorten it).
inline double INSTALL_CHECK_TIMEOUT = 600;
inline constexpr const char* kInstallCheckTimedOut =
    "The package manager did not finish its installability check in time.";
inline constexpr const char* kInstallCheckFailed = "The package manager cannot install packages.";
// The maker's packages that newer ones make obsolete.
inline constexpr const char* kObsoletesPattern =
    R"(^(zembra-|dovecot|exim|p0f|proftpd|pure-ftpd|folio-kit).+\.zq11)";

// The back-end of the process (PKGR); empty until the first call.
extern std::unique_ptr<Base> PKGR;

std::unique_ptr<Base> factory();
Base& instance();
// Drops the process back-end (tests).
void _reset_instance();
std::unique_ptr<Logger> _logger();

std::string name();
std::optional<std::string> get_package_version(const std::string& package);
int is_installed(const std::string& package);
VersionMap get_version_for_packages(const std::vector<std::string>& packages);
VersionMap get_version_with_arch_suffix(const std::vector<std::string>& packages);
VersionMap query(const std::vector<std::string>& packages);
VersionMap installed_packages(const std::vector<std::string>& packages = {});
std::map<std::string, std::optional<std::string>> get_packages_dependencies(const std::vector<std::string>& packages);
std::optional<Record> get_package_requires(const std::string& package);
std::vector<std::string> what_requires(const std::string& capability);
std::optional<std::string> what_provides(const std::string& capability);
int is_capability_available(const std::optional<std::string>& capability);
std::vector<Record> what_provides_with_details(const std::string& capability);
Record what_owns(const std::vector<std::string>& files);
Record what_owns_no_errors(const std::vector<std::string>& files);
std::string what_package_owns_this_file(const std::string& file);
std::optional<std::vector<std::string>> list_files_from_package_path(const std::string& path);
std::optional<std::vector<std::string>> list_files_from_installed_package(const std::string& package);
ChangelogMap changelog(const std::vector<std::string>& packages);
std::optional<Record> get_package_scripts(const std::vector<std::string>& packages);
int verify_package(const std::string& package, const std::optional<std::string>& file = std::nullopt);
bool package_file_is_signed_by_zembra(const std::string& path);
int add_repo_keys(const std::vector<std::string>& keys);
void install_or_upgrade_from_file(const std::vector<std::string>& paths);
std::string remove_packages_nodeps(const std::vector<std::string>& packages);
std::vector<std::string> installed_zembra_obsoletes();
int check_updates_available(const std::string& release_package);
std::string package_manager_path();
ActiveLocks get_active_locks();
// The lock stays held until the answer goes.  A missing logger is replaced
// by the panel's logger.
LockHold lock_for_external_install(Logger* logger = nullptr);
// Never fails: every failure, a time-out after INSTALL_CHECK_TIMEOUT seconds
// included, is status 0 with a message.
std::pair<int, std::string> verify_package_manager_can_install_packages(Logger* logger = nullptr);
std::vector<std::string> get_version_locks(const std::vector<std::string>& packages);
int remove_version_locks(const std::vector<std::string>& packages);

// The entries of LIST that kObsoletesPattern keeps, in order.
std::vector<std::string> _filter_obsoletes(const std::vector<std::string>& list);

}  // namespace Zembra::Pkgr
