// Zembra::Binaries::Debian::Apt: the apt command-line tool and its lock
// policy; every action but the read-only ones takes the Debian lock.
#pragma once

#include "pkgr/role_debian.h"

namespace Zembra::Binaries::Debian {

class Apt : public Role::Debian {
 public:
  static inline std::string BIN_PATH = "/usr/bin/apt-get";
  static constexpr const char* kReadOnlyActions[] = {"check", "changelog", "download", "source"};

  using Role::Debian::Debian;
  std::string class_name() const override { return "Zembra::Binaries::Debian::Apt"; }
  std::string bin_path() const override { return BIN_PATH; }
  bool needs_lock(const std::vector<std::string>& words) const override;
};

}  // namespace Zembra::Binaries::Debian
