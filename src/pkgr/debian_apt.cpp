/*
 * Looks at the first word alone: {"download", "x"} needs no lock, {"-y", "download"} does.
 */
#include "pkgr/debian_apt.h"

namespace Zembra::Binaries::Debian {

bool Apt::needs_lock(const std::vector<std::string>& words) const {
  if (words.empty()) return true;
  for (const char* a : kReadOnlyActions)
    if (words.front() == a) return false;
  return true;
}

}  // namespace Zembra::Binaries::Debian
