// Zembra::Binaries::RepoQuery: the repoquery tool (it never locks) and its
// repository listing and provider queries.  Records are split at two
// separators made anew for every query from a per-process marker, the
// current second, the process id and a type word, so no package text can
// end a field by chance.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkgr/role_cmd.h"

namespace Zembra::Binaries {

class RepoQuery : public Role::Cmd {
 public:
  static constexpr const char* kToolName = "repoquery";
  static constexpr const char* kLang = "en_US.UTF-8";
  static constexpr const char* kRepoId = "zembra-pkgr-tmp";
  static constexpr const char* kRepoFromPath = "--repofrompath=";
  static constexpr const char* kRepoIdOption = "--repoid=";
  static constexpr const char* kAll = "--all";
  static constexpr const char* kFormatOption = "--queryformat";
  // Joined to its capability: dnf's option parser reads "--whatprovides --
  // CAP" as the option without its value.
  static constexpr const char* kWhatProvides = "--whatprovides=";
  // Keeps the tool's progress lines (repository loading, the metadata age)
  // out of the output, which holds standard error too.
  static constexpr const char* kQuiet = "-q";
  static constexpr const char* kDnfName = "dnf";
  static constexpr const char* kDnfOnly = "--latest-limit=1";
  static constexpr const char* kAttributeType = "ATTR";
  static constexpr const char* kPackageType = "PKG";
  static constexpr char kJoiner = '~';
  static constexpr const char* kNoBaseAddress = "A repository base address is required.";
  static constexpr const char* kNoCapability = "whatprovides needs a capability.";
  static constexpr const char* kNotExecutable = "The repoquery tool “{}” is not executable.";
  static inline const std::vector<std::string> DEFAULT_ATTRIBUTES = {"name", "epoch", "version",
                                                                      "release", "arch", "summary"};
  static constexpr const char* kOwnTag = "REPOID";

  using Role::Cmd::Cmd;
  std::string class_name() const override { return "Zembra::Binaries::RepoQuery"; }
  std::string bin_path() const override;
  std::optional<std::string> lock_to_hold() const override { return std::string(kToolName); }
  std::string lang() const override { return kLang; }

  // One record (attribute to value) per package of the repository at BASE.
  std::vector<std::map<std::string, std::string>> get_all_packages(
      const std::string& base, const std::vector<std::string>& attributes = {});
  std::vector<std::map<std::string, std::string>> whatprovides(const std::optional<std::string>& capability);

  static std::string _make_separator(const std::string& type);
  static std::string _marker();
  static std::vector<std::map<std::string, std::string>> _parse_all(const std::string& output,
                                                                    const std::vector<std::string>& attributes,
                                                                    const std::string& attr_sep,
                                                                    const std::string& pkg_sep);
  static std::vector<std::map<std::string, std::string>> _parse_providers(const std::string& output,
                                                                          const std::string& attr_sep,
                                                                          const std::string& pkg_sep);
  static std::vector<std::string> provider_tags();
};

}  // namespace Zembra::Binaries
