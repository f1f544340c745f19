// Zembra::Binaries::Debian::AptMark: the apt-mark tool for version holds.
// Changing a hold takes the Debian lock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkgr/role_debian.h"

namespace Zembra::Binaries::Debian {

class AptMark : public Role::Debian {
 public:
  static inline std::string BIN_PATH = "/usr/bin/apt-mark";
  static constexpr const char* kShowHold = "showhold";
  static constexpr const char* kUnhold = "unhold";
  static constexpr const char* kHold = "hold";

  using Role::Debian::Debian;
  std::string class_name() const override { return "Zembra::Binaries::Debian::AptMark"; }
  std::string bin_path() const override { return BIN_PATH; }
  bool needs_lock(const std::vector<std::string>& words) const override;

  // The held package names, or nothing when the tool failed.
  std::optional<std::vector<std::string>> showhold();
  bool unhold(const std::string& package);
};

}  // namespace Zembra::Binaries::Debian
