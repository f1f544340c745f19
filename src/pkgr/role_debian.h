// Zembra::Binaries::Role::Debian: the command base for the Debian package
// tools.  Adds the Debian variables to the tools' environment, waits for the
// five locks of dpkg, apt and debconf and shares one lock name among the four
// Debian wrappers, so no two locking Debian runs of this system overlap.
#pragma once

#include "pkgr/role_cmd.h"

namespace Zembra::Binaries::Role {

class Debian : public Cmd {
 public:
  static constexpr const char* kLockName = "debian_pkg_tools.lock";
  static constexpr const char* kDebianPriority = "critical";
  // The locks of dpkg and apt (write record locks) and of debconf's
  // database (a flock on the file itself, kept while a frontend runs).
  static inline std::vector<ToolLock> LOCK_FILES = {{"/var/lib/dpkg/lock", LockKind::Fcntl},
                                                    {"/var/lib/dpkg/lock-frontend", LockKind::Fcntl},
                                                    {"/var/lib/apt/lists/lock", LockKind::Fcntl},
                                                    {"/var/cache/apt/archives/lock", LockKind::Fcntl},
                                                    {"/var/cache/debconf/config.dat", LockKind::Flock}};

  using Cmd::Cmd;
  std::string class_name() const override { return "Zembra::Binaries::Role::Debian"; }
  std::map<std::string, std::string> _setup_envs() const override;
  std::vector<ToolLock> locks_to_wait_for() const override { return LOCK_FILES; }
  std::optional<std::string> lock_to_hold() const override { return std::string(kLockName); }
};

}  // namespace Zembra::Binaries::Role
