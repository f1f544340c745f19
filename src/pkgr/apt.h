// Zembra::Pkgr::Apt: the package-manager back-end of Debian-based systems.
// It runs dpkg-query, dpkg and apt-cache through the Debian wrappers and
// parses their output, reads the package database's info files directly and
// handles version holds through apt-mark.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkgr/base.h"
#include "pkgr/debian_apt.h"
#include "pkgr/debian_apt_cache.h"
#include "pkgr/debian_dpkg.h"
#include "pkgr/debian_dpkg_query.h"

namespace Zembra::Pkgr {

class Apt : public Base {
 public:
  static constexpr const char* kName = "apt";
  static constexpr const char* kShow = Binaries::Debian::DpkgQuery::kShow;
  static constexpr const char* kFormatOption = Binaries::Debian::DpkgQuery::kFormatOption;
  static constexpr const char* kStatusFormat = "${db:Status-Abbrev}\n";
  static constexpr const char* kInstalledListFormat =
      "${db:Status-Abbrev} ${Package} ${Version} ${Architecture}\n";
  // The state and Multi-Arch field of a package, to tell whose info files
  // are unqualified.
  static constexpr const char* kMultiArchFormat = "${db:Status-Abbrev} ${Multi-Arch}\n";
  static constexpr const char* kDependencyFormat = "${Depends}\n";
  static constexpr const char* kStatusListing = "--status";
  static constexpr const char* kContents = "-c";
  static constexpr const char* kVerify = "-V";
  static constexpr const char* kForceConfold = "--force-confold";
  static constexpr const char* kIgnoreDepends = "--ignore-depends=";
  static constexpr const char* kExternalInstall = "external-install";
  static constexpr const char* kRdepends[] = {"rdepends", "--no-suggests", "--no-recommends", "--no-enhances"};
  static constexpr char kArchSeparator = ':';
  static constexpr char kListSeparator = ',';
  static constexpr char kLineSeparator = '\n';
  static constexpr const char* kNotOwned = "No package owns the file “{}”.";
  static constexpr const char* kScriptFrame = "### {} ###\n{}\n";
  static constexpr const char* kScriptTail = R"(\.[a-z]+$)";
  // The architecture that qualifies the info files of a Multi-Arch "same"
  // package: libc6:amd64.list, libc6:amd64.postinst.
  static constexpr const char* kArchQualifier = ":[a-z0-9][a-z0-9-]*";

  // Package database paths (tests point them elsewhere).
  static inline std::string INFO_DIR = "/var/lib/dpkg/info";
  static inline std::string FILE_LIST_PATTERN = "/var/lib/dpkg/info/{}.list";
  static inline std::string CHANGELOG_PATTERN = "/usr/share/doc/{}/changelog.Debian.gz";

  // Shared by every object: capability to provider, and whether the status
  // listing has been read in this process.
  static inline std::map<std::string, std::string> provides_cache;
  static inline bool provides_parsed = false;

  using Base::Base;
  std::string name() const override { return kName; }

  Binaries::Debian::Dpkg& binary_dpkg();
  Binaries::Debian::DpkgQuery& binary_dpkg_query();
  Binaries::Debian::Apt& binary_apt();
  Binaries::Debian::AptCache& binary_apt_cache();
  bool with_arch_suffix = false;

  int is_installed(const std::string& package) override;
  VersionMap get_version_for_packages(const std::vector<std::string>& packages) override;
  VersionMap get_version_with_arch_suffix(const std::vector<std::string>& packages) override;
  VersionMap query(const std::vector<std::string>& packages) override;
  VersionMap installed_packages(const std::vector<std::string>& packages) override;
  std::map<std::string, std::optional<std::string>> get_packages_dependencies(
      const std::vector<std::string>& packages) override;
  std::optional<Record> get_package_requires(const std::string& package) override;
  std::vector<std::string> what_requires(const std::string& capability) override;
  std::optional<std::string> what_provides(const std::string& capability) override;
  std::vector<Record> what_provides_with_details(const std::string& capability) override;
  Record what_owns(const std::vector<std::string>& files) override;
  Record what_owns_no_errors(const std::vector<std::string>& files) override;
  std::optional<std::vector<std::string>> list_files_from_package_path(const std::string& path) override;
  std::optional<std::vector<std::string>> list_files_from_installed_package(const std::string& package) override;
  ChangelogMap changelog(const std::vector<std::string>& packages) override;
  std::optional<Record> get_package_scripts(const std::vector<std::string>& packages) override;
  // For NAME:ARCH: whether the info files NAME.list, NAME.postinst... are
  // its own.  They are when dpkg has NAME:ARCH (its architecture ARCH, or
  // `all` asked as NAME:all) and it is not Multi-Arch "same", whose files
  // carry the architecture; another architecture's files never are.
  bool _has_unqualified_info(const std::string& package);
  int verify_package(const std::string& package, const std::optional<std::string>& file) override;
  bool package_file_is_signed_by_zembra(const std::string& path) override;
  int add_repo_keys(const std::vector<std::string>& keys) override;
  void install_or_upgrade_from_file(const std::vector<std::string>& paths) override;
  std::string remove_packages_nodeps(const std::vector<std::string>& packages) override;
  std::vector<std::string> installed_zembra_obsoletes() override;
  int check_updates_available(const std::string& release_package) override;
  std::string package_manager_path() override;
  ActiveLocks get_active_locks() override;
  LockHold lock_for_external_install(Logger* logger) override;
  std::pair<int, std::string> verify_package_manager_can_install_packages(Logger* logger) override;
  std::vector<std::string> get_version_locks(const std::vector<std::string>& packages) override;
  int remove_version_locks(const std::vector<std::string>& packages) override;

  // Parsers, open to tests.
  // Keys are the names asked for (NAME or NAME:ARCH; every package by its
  // name when none are given); a name installed for several architectures
  // lists each.
  static VersionMap _parse_installed(const std::string& output, bool with_arch,
                                     const std::vector<std::string>& names = {});
  static std::optional<Record> _parse_requires(const std::string& output, const std::string& package);
  static std::vector<std::string> _parse_rdepends(const std::string& output);
  static std::map<std::string, std::optional<std::string>> _parse_dependencies(const std::string& output);
  static std::vector<std::string> _parse_contents(const std::string& output);
  static void _parse_changelog(const std::string& package, const std::string& text, ChangelogMap& out);

 private:
  std::unique_ptr<Binaries::Debian::Dpkg> _dpkg;
  std::unique_ptr<Binaries::Debian::DpkgQuery> _dpkg_query;
  std::unique_ptr<Binaries::Debian::Apt> _apt;
  std::unique_ptr<Binaries::Debian::AptCache> _apt_cache;
};

}  // namespace Zembra::Pkgr
