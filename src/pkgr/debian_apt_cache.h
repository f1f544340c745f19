// Zembra::Binaries::Debian::AptCache: the apt-cache tool and its package
// details query.  Only rebuilding the caches takes the Debian lock.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkgr/role_debian.h"

namespace Zembra::Binaries::Debian {

// One stanza of `apt-cache show`: field names lower-cased to their texts.
using PackageShow = std::map<std::string, std::string>;

class AptCache : public Role::Debian {
 public:
  static inline std::string BIN_PATH = "/usr/bin/apt-cache";
  static constexpr const char* kLockingAction = "gencaches";
  static constexpr const char* kShow = "show";
  static constexpr const char* kNoAllVersions = "--no-all-versions";
  static constexpr const char* kEndOfOptions = "--";
  // A first stanza holding this is a notice, and the last stanza is dropped.
  static constexpr const char* kNoticeText = "WARNING: ";

  using Role::Debian::Debian;
  std::string class_name() const override { return "Zembra::Binaries::Debian::AptCache"; }
  std::string bin_path() const override { return BIN_PATH; }
  bool needs_lock(const std::vector<std::string>& words) const override;

  std::optional<PackageShow> show(const std::string& package);
  std::optional<std::vector<PackageShow>> show_all_versions(const std::vector<std::string>& packages);

  std::optional<std::vector<PackageShow>> _show(bool all_versions, const std::vector<std::string>& packages);
  static std::vector<PackageShow> _parse_show(const std::string& output);
};

}  // namespace Zembra::Binaries::Debian
