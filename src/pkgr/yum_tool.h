// Zembra::Binaries::Yum and Zembra::Binaries::Dnf: the yum and dnf tools.
// Every action but the read-only ones takes the RPM lock, shared with rpm;
// dnf also waits for its own lock file.
#pragma once

#include <string>
#include <vector>

#include "pkgr/rpm.h"

namespace Zembra::Binaries {

class Yum : public Role::Cmd {
 public:
  static inline std::string BIN_PATH = "/usr/bin/yum";
  static constexpr const char* kReadOnlyActions[] = {"list", "info", "search", "provides",
                                                     "repolist", "check-update", "deplist"};

  using Role::Cmd::Cmd;
  std::string class_name() const override { return "Zembra::Binaries::Yum"; }
  std::string bin_path() const override { return BIN_PATH; }
  std::vector<Role::ToolLock> locks_to_wait_for() const override { return Rpm::LOCK_FILES; }
  std::optional<std::string> lock_to_hold() const override { return std::string(Rpm::kLockName); }
  bool needs_lock(const std::vector<std::string>& words) const override;
};

class Dnf : public Yum {
 public:
  static inline std::string DNF_BIN_PATH = "/usr/bin/dnf";
  // dnf's metadata lock: the file holds the process id of the dnf that has it.
  static inline std::string DNF_LOCK_FILE = "/var/cache/dnf/metadata_lock.pid";
  static constexpr const char* kVersionLock = "versionlock";
  static constexpr const char* kList = "list";
  static constexpr const char* kDelete = "delete";
  static constexpr const char* kMetadataLine = "Last metadata";
  // The version locks live in the plugin's own file: listing and deleting
  // them reads no repository, so one that cannot be read fails neither.
  static constexpr const char* kNoRepositories = "--disablerepo=*";

  using Yum::Yum;
  std::string class_name() const override { return "Zembra::Binaries::Dnf"; }
  std::string bin_path() const override { return DNF_BIN_PATH; }
  std::vector<Role::ToolLock> locks_to_wait_for() const override;
  bool needs_lock(const std::vector<std::string>& words) const override;

  std::vector<std::string> versionlock_list();
  int versionlock_delete(const std::vector<std::string>& names);
};

}  // namespace Zembra::Binaries
