// Zembra::Binaries::Role::Debian: the command base for the Debian package
// tools.  Adds the Debian variables to the tools' environment, waits for the
// five lock files of dpkg and apt and shares one lock name among the four
// Debian wrappers, so no two locking Debian runs of this system overlap.
#pragma once

#include "pkgr/role_cmd.h"

namespace Zembra::Binaries::Role {

class Debian : public Cmd {
 public:
  static constexpr const char* kLockName = "debian_pkg_tools.lock";
  static constexpr const char* kDebianPriority = "critical";
  // The lock files of dpkg and apt.
  static inline std::vector<std::string> LOCK_FILES = {
      "/var/lib/dpkg/lock",           "/var/lib/dpkg/lock-frontend",  "/var/lib/apt/lists/lock",
      "/var/cache/apt/archives/lock", "/var/cache/debconf/config.dat-old"};

  using Cmd::Cmd;
  std::string class_name() const override { return "Zembra::Binaries::Role::Debian"; }
  std::map<std::string, std::string> _setup_envs() const override;
  std::vector<std::string> locks_to_wait_for() const override { return LOCK_FILES; }
  std::optional<std::string> lock_to_hold() const override { return std::string(kLockName); }
};

}  // namespace Zembra::Binaries::Role
