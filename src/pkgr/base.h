// Zembra::Pkgr::Base: the interface of a package-manager back-end (apt on
// Debian-based systems, yum/dnf on RPM-based ones) and the two queries that
// every back-end answers the same way.  The facade Zembra::Pkgr forwards to
// the one back-end of the process.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkgr/role_cmd.h"

namespace Zembra::Pkgr {

using VersionMap = std::map<std::string, std::string>;
using Record = std::map<std::string, std::string>;
using ChangelogMap = std::map<std::string, std::map<std::string, std::vector<std::string>>>;
using Logger = Binaries::Role::CmdLogger;
using LockHold = Binaries::Role::LockHold;
using ActiveLocks = std::vector<std::pair<std::string, long long>>;

// The non-virtual queries get_package_version and what_package_owns_this_file read the maps that
// get_version_for_packages and what_owns return, so a back-end must key those maps the way these
// two expect.
class Base {
 public:
  static constexpr const char* kNoName = "The package-manager back-end does not define its name.";
  static constexpr const char* kNotSupported = "{} is not supported by the {} package manager.";

  Base() = default;
  // Back-ends inherit this through using Base::Base, and it stays explicit there, so a plain map
  // never turns silently into a back-end.
  explicit Base(std::map<std::string, std::string> options) : options_(std::move(options)) {}
  // Virtual, so deleting a back-end through a Base pointer also destroys the derived members, such
  // as the tool wrappers Apt owns.
  virtual ~Base() = default;
  // This also rules out copies and implicit moves of derived classes; pass a back-end by reference
  // or pointer.
  Base(const Base&) = delete;
  Base& operator=(const Base&) = delete;

  // Not pure, so a back-end compiles without an override, but the call then throws kNoName.
  // _not_supported calls it too and would fail with that message instead of its own.
  virtual std::string name() const;
  // The installed version of PACKAGE; nothing when it is not installed.
  std::optional<std::string> get_package_version(const std::string& package);
  // The owner of FILE (any one of them when several own it).
  std::string what_package_owns_this_file(const std::string& file);

  virtual int is_installed(const std::string& package) = 0;
  // Keys must match the names passed in, NAME:ARCH included, because get_package_version looks its
  // argument up unchanged.
  virtual VersionMap get_version_for_packages(const std::vector<std::string>& packages) = 0;
  virtual VersionMap get_version_with_arch_suffix(const std::vector<std::string>& packages) = 0;
  virtual VersionMap query(const std::vector<std::string>& packages) = 0;
  virtual VersionMap installed_packages(const std::vector<std::string>& packages) = 0;
  // Dependency to its version rule (unset: none).
  virtual std::map<std::string, std::optional<std::string>> get_packages_dependencies(
      const std::vector<std::string>& packages) = 0;
  virtual std::optional<Record> get_package_requires(const std::string& package) = 0;
  virtual std::vector<std::string> what_requires(const std::string& capability) = 0;
  // Callers must be ready for an unset result; is_capability_available also treats "" and "0" as
  // no provider.
  virtual std::optional<std::string> what_provides(const std::string& capability) = 0;
  // Returns 1 or 0, and an unset capability gives 0 without calling what_provides.
  virtual int is_capability_available(const std::optional<std::string>& capability);
  virtual std::vector<Record> what_provides_with_details(const std::string& capability) = 0;
  // Keyed by owning package, not by file. what_package_owns_this_file takes the first key in map
  // order, so owners "foo" and "bar" give "bar", and an empty map gives an empty string.
  virtual Record what_owns(const std::vector<std::string>& files) = 0;
  virtual Record what_owns_no_errors(const std::vector<std::string>& files) = 0;
  virtual std::optional<std::vector<std::string>> list_files_from_package_path(const std::string& path) = 0;
  virtual std::optional<std::vector<std::string>> list_files_from_installed_package(const std::string& package) = 0;
  virtual ChangelogMap changelog(const std::vector<std::string>& packages) = 0;
  virtual std::optional<Record> get_package_scripts(const std::vector<std::string>& packages) = 0;
  virtual int verify_package(const std::string& package, const std::optional<std::string>& file) = 0;
  virtual bool package_file_is_signed_by_zembra(const std::string& path) = 0;
  virtual int add_repo_keys(const std::vector<std::string>& keys) = 0;
  virtual void install_or_upgrade_from_file(const std::vector<std::string>& paths) = 0;
  virtual std::string remove_packages_nodeps(const std::vector<std::string>& packages) = 0;
  virtual std::vector<std::string> installed_zembra_obsoletes() = 0;
  // The exit status of the update check.
  virtual int check_updates_available(const std::string& release_package) = 0;
  virtual std::string package_manager_path() = 0;
  virtual ActiveLocks get_active_locks() = 0;
  virtual LockHold lock_for_external_install(Logger* logger) = 0;
  virtual std::pair<int, std::string> verify_package_manager_can_install_packages(Logger* logger) = 0;
  virtual std::vector<std::string> get_version_locks(const std::vector<std::string>& packages) = 0;
  virtual int remove_version_locks(const std::vector<std::string>& packages) = 0;

  // The reference is valid only while this object lives.
  const std::map<std::string, std::string>& options() const { return options_; }

 protected:
  // Never returns, so an override with a result type can end in this call without a return
  // statement.
  [[noreturn]] void _not_supported(const std::string& function) const;

 private:
  std::map<std::string, std::string> options_;
};

}  // namespace Zembra::Pkgr
