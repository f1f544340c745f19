// Zembra::Binaries::Debian::Dpkg: the dpkg tool, its lock policy and its
// ownership and listing queries.  Installs, purges and removals take the
// Debian lock; everything else runs at once.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkgr/role_debian.h"

namespace Zembra::Binaries::Debian {

// One line of the installed-package listing.
struct InstalledPackage {
  std::string version;
  std::string architecture;
  std::string description;
  std::string desired;  // first letter of the state column
  std::string status;   // second letter
  std::string error;    // third letter, white space removed
};

class Dpkg : public Role::Debian {
 public:
  static inline std::string BIN_PATH = "/usr/bin/dpkg";
  static constexpr const char* kInstall = "-i";
  static constexpr const char* kPurge = "-P";
  static constexpr const char* kRemove = "-r";
  // The actions that change the package database, in this order.
  static constexpr const char* kLockingActions[] = {kInstall, kPurge, kRemove};
  static constexpr const char* kSearch = "-S";
  static constexpr const char* kList = "-l";
  static constexpr const char* kNoPager = "--no-pager";
  static constexpr const char* kEndOfOptions = "--";
  static constexpr const char* kOwnerSeparator = ": ";
  static constexpr const char* kOwnersJoin = ", ";
  static constexpr const char* kDiversionBy = "diversion by ";
  static constexpr const char* kLocalDiversion = "local diversion ";
  static constexpr const char* kToolPrefix = "dpkg-query: ";
  static constexpr const char* kDpkgPrefix = "dpkg: ";
  // How dpkg names a path that no package owns (the path follows).
  static constexpr const char* kNoPathFound = "dpkg-query: no path found matching pattern ";
  static constexpr const char* kRuler = R"(^\+\+\+\-\=\=\=\=\=)";
  static constexpr const char* kListFailed = "The package listing failed with exit code {} ({}): {}";
  static constexpr const char* kBadState = "The package listing has a malformed state column: “{}”";

  using Role::Debian::Debian;
  std::string class_name() const override { return "Zembra::Binaries::Debian::Dpkg"; }
  std::string bin_path() const override { return BIN_PATH; }
  // True when a locking action stands among the options (before "--").
  bool needs_lock(const std::vector<std::string>& words) const override;

  // The package owning PATH (an absolute path; the first when several do),
  // or nothing.
  std::optional<std::string> what_owns(const std::string& path);
  // Every package owning PATH, in dpkg's order; none for a relative path.
  std::vector<std::string> owners(const std::string& path);
  // The sorted distinct owners of the absolute paths among PATHS, or nothing.
  std::optional<std::vector<std::string>> what_owns_files_no_errors(const std::vector<std::string>& paths);
  std::map<std::string, InstalledPackage> installed_packages();
  // The owners of PATH joined as dpkg joins them ("a, b"), or nothing.
  std::optional<std::string> whatprovides(const std::string& path);
  // The owners that the search's output names, each once, in its order:
  // "a, b: /path" names two; the lines of diversions ("diversion by dash
  // from: /bin/sh", "local diversion to: ...") and the tool's complaints
  // name none.
  static std::vector<std::string> _owners(const std::string& output);

  static std::map<std::string, InstalledPackage> _parse_listing(const std::string& output);
  static InstalledPackage _parse_attributes(const std::string& state);
};

}  // namespace Zembra::Binaries::Debian
