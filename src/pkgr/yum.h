// Zembra::Pkgr::Yum: the package-manager back-end of RPM-based systems.
// Nearly every method hands its arguments to the rpm or dnf wrapper; its
// own logic is the matching of version-lock entries, the update check and
// the installability check with its test install.
#pragma once

#include <memory>

#include "pkgr/base.h"
#include "pkgr/repo_query.h"
#include "pkgr/rpm.h"
#include "pkgr/yum_tool.h"

namespace Zembra::Pkgr {

// Forwards package questions and changes to one rpm and one dnf wrapper, both owned by this object
// and built when first needed. Callers see the Base interface; the one-line overrides add no
// checks, so errors and empty results come from the wrappers as they are. State set on a wrapper,
// such as rpm's architecture suffix, affects the later calls made through it, so a method that
// changes it must put it back.
class Yum : public Base {
 public:
  static constexpr const char* kName = "yum";
  // Names no real rpm action: it only has to differ from a query, so that the lock policy asks for
  // the lock.
  static constexpr const char* kExternalInstall = "external-install";
  // Both words are passed by index in check_updates_available, so a third one added here would not
  // reach dnf by itself.
  static constexpr const char* kUpdateWords[] = {"check-update", "-q"};
  static constexpr double kUpdateTimeout = 120;
  static constexpr const char* kNoDnf = "No dnf tool is installed.";
  // The installability check.
  static inline std::string PROBE_PACKAGE = "rpm";
  // Must be the name of the package inside TEST_PACKAGE_FILE: removal goes by this name,
  // installation by the file. Like the paths below, it is a modifiable static, so a change applies
  // to every Yum object.
  static inline std::string TEST_PACKAGE = "zembra-pkgr-test";
  static inline std::string TEST_PACKAGE_FILE = "/usr/local/zembra/install/zembra-pkgr-test.noarch.rpm";
  // Has to appear when the test package is installed; the check fails if it is absent after rpm
  // reports success.
  static inline std::string TEST_MARKER_FILE = "/usr/local/zembra/install/zembra-pkgr-test.installed";
  // With --replacepkgs, rpm installs the test package even if the same version is still there, as
  // after a removal that failed.
  static constexpr const char* kInstallWords[] = {"-U", "--replacepkgs"};
  static constexpr char kTerminator = '\n';
  // Takes the exit code, then rpm's output; the filled text is both logged and returned to the
  // caller.
  static constexpr const char* kProbeFailed = "The rpm database cannot be queried (exit code {}): {}";
  static constexpr const char* kCheckingTest = "Checking that packages can be installed ...";
  static constexpr const char* kRemovingOld = "Removing the test package left by an earlier check ...";
  static constexpr const char* kRemoveFailed = "The test package could not be removed: {}";
  // Fills the message above when rpm fails without printing anything, so that it does not end in a
  // bare colon.
  static constexpr const char* kNoRemoveOutput = "no output";
  static constexpr const char* kInstallingTest = "Installing the test package ...";
  // Takes the file's path first and the exit code second.
  static constexpr const char* kInstallFailed = "The test package “{}” could not be installed (exit code {}).";
  static constexpr const char* kMarkerMissing = "The test package was installed but its file is missing.";
  static constexpr const char* kCleanupFailed = "The test package could not be removed after the check.";

  using Base::Base;
  std::string name() const override { return kName; }

  // The reference is valid as long as this object lives; each call returns the same wrapper.
  Binaries::Rpm& binary_rpm();
  Binaries::Dnf& binary_dnf();
  // Offered to callers; no method here uses it.
  Binaries::RepoQuery& binary_repoquery();

  int is_installed(const std::string& package) override { return binary_rpm().has_rpm(package); }
  // Answers with plain names as long as the wrapper's suffix flag is off;
  // get_version_with_arch_suffix turns it on for its own call only.
  VersionMap get_version_for_packages(const std::vector<std::string>& packages) override {
    return binary_rpm().get_version(packages);
  }
  VersionMap get_version_with_arch_suffix(const std::vector<std::string>& packages) override;
  VersionMap query(const std::vector<std::string>& packages) override { return binary_rpm().query(packages); }
  VersionMap installed_packages(const std::vector<std::string>& packages) override {
    return binary_rpm().installed_packages(packages);
  }
  std::map<std::string, std::optional<std::string>> get_packages_dependencies(
      const std::vector<std::string>& packages) override {
    return binary_rpm().qR(packages);
  }
  std::optional<Record> get_package_requires(const std::string& package) override {
    return binary_rpm().get_package_requires(package);
  }
  std::vector<std::string> what_requires(const std::string& capability) override {
    // A missing answer becomes an empty list, so callers cannot tell it from a capability that
    // nothing requires.
    return binary_rpm().what_requires(capability).value_or(std::vector<std::string>{});
  }
  std::optional<std::string> what_provides(const std::string& capability) override {
    return binary_rpm().what_provides(capability);
  }
  std::vector<Record> what_provides_with_details(const std::string& capability) override {
    return binary_rpm().what_provides_with_details(capability);
  }
  Record what_owns(const std::vector<std::string>& files) override { return binary_rpm().what_owns(files); }
  Record what_owns_no_errors(const std::vector<std::string>& files) override {
    return binary_rpm().what_owns_no_errors(files);
  }
  std::optional<std::vector<std::string>> list_files_from_package_path(const std::string& path) override {
    return binary_rpm().list_files_from_package_path(path);
  }
  std::optional<std::vector<std::string>> list_files_from_installed_package(const std::string& package) override {
    return binary_rpm().list_files_from_installed_package(package);
  }
  ChangelogMap changelog(const std::vector<std::string>& packages) override {
    return binary_rpm().changelog(packages);
  }
  std::optional<Record> get_package_scripts(const std::vector<std::string>& packages) override {
    return binary_rpm().get_rpm_scripts(packages);
  }
  int verify_package(const std::string& package, const std::optional<std::string>& file) override {
    return binary_rpm().verify_package(package, file);
  }
  bool package_file_is_signed_by_zembra(const std::string& path) override {
    return binary_rpm().package_file_is_signed_by_zembra(path);
  }
  int add_repo_keys(const std::vector<std::string>& keys) override { return binary_rpm().add_repo_keys(keys); }
  void install_or_upgrade_from_file(const std::vector<std::string>& paths) override {
    binary_rpm().install_or_upgrade_from_file(paths);
  }
  std::string remove_packages_nodeps(const std::vector<std::string>& packages) override {
    return binary_rpm().remove_packages_nodeps(packages);
  }
  std::vector<std::string> installed_zembra_obsoletes() override { return binary_rpm().installed_obsoletes(); }
  // Asked of dnf, not rpm, because dnf's list of locks holds rpm's transaction lock as well as
  // dnf's own lock file.
  ActiveLocks get_active_locks() override { return binary_dnf().get_active_locks(); }

  int check_updates_available(const std::string& release_package) override;
  std::string package_manager_path() override;
  LockHold lock_for_external_install(Logger* logger) override;
  std::pair<int, std::string> verify_package_manager_can_install_packages(Logger* logger) override;
  // Returns those of the given packages that are locked. An empty result can also mean that dnf
  // could not list its locks.
  std::vector<std::string> get_version_locks(const std::vector<std::string>& packages) override;
  // Gives 1 when dnf succeeds and 0 when it fails or when the list is empty, in which case dnf is
  // not run.
  int remove_version_locks(const std::vector<std::string>& packages) override;

 private:
  // These stay null until the matching binary_ method is first called, so code in this class
  // should go through those methods and not use the pointers directly.
  std::unique_ptr<Binaries::Rpm> _rpm;
  std::unique_ptr<Binaries::Dnf> _dnf;
  std::unique_ptr<Binaries::RepoQuery> _repoquery;
};

}  // namespace Zembra::Pkgr
