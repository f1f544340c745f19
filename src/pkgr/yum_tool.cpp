/*
 * Decides which yum and dnf commands need the RPM lock, and reads and deletes dnf's version locks.
 * Dnf builds on Yum's rules, adding its own lock file and one more read-only command.
 */
#include "pkgr/yum_tool.h"

#include "pkgr/text.h"

namespace Zembra::Binaries {

bool Yum::needs_lock(const std::vector<std::string>& words) const {
  if (words.empty()) return true;
  // Only the first word counts: {"-q", "list"} takes the lock although it just reads.
  for (const char* a : kReadOnlyActions)
    if (words.front() == a) return false;
  return true;
}

std::vector<Role::ToolLock> Dnf::locks_to_wait_for() const {
  auto files = Yum::locks_to_wait_for();
  files.push_back({DNF_LOCK_FILE, Role::LockKind::PidFile});
  return files;
}

bool Dnf::needs_lock(const std::vector<std::string>& words) const {
  // Listing the version locks reads only.
  if (words.size() >= 2 && words[0] == kVersionLock && words[1] == kList) return false;
  // "versionlock delete" gets here and, not being a read-only action, takes the lock.
  return Yum::needs_lock(words);
}

std::vector<std::string> Dnf::versionlock_list() {
  Role::CmdResult r = cmd({kVersionLock, kList, kNoRepositories});
  // A failed listing looks the same as having no locks.
  if (r.status != 0) return {};
  std::vector<std::string> out;
  for (const auto& line : Pkgr::split_lines(r.output)) {
    std::string l = line;
    if (l.ends_with('\r')) l.pop_back();
    // An entry is one word: dnf's messages (a locale it cannot set, a
    // warning) are none.
    if (l.empty() || l.starts_with(kMetadataLine) || l.find_first_of(" \t") != std::string::npos) continue;
    out.push_back(l);
  }
  return out;
}

int Dnf::versionlock_delete(const std::vector<std::string>& names) {
  if (names.empty()) return 0;
  Role::refuse_option_like(names, "package");
  // The "--" ends dnf's options, so what follows is read as names.
  std::vector<std::string> words{kVersionLock, kDelete, kNoRepositories, "--"};
  words.insert(words.end(), names.begin(), names.end());
  return cmd(words).status == 0 ? 1 : 0;
}

}  // namespace Zembra::Binaries
