/*
 * Lists apt-mark's held packages, lifts a hold, and says which of the tool's subcommands change
 * holds.
 */
#include "pkgr/debian_apt_mark.h"

#include "pkgr/text.h"

namespace Zembra::Binaries::Debian {

bool AptMark::needs_lock(const std::vector<std::string>& words) const {
  // Only the first word is compared, the place where apt-mark takes its subcommand; showhold gives
  // false.
  return !words.empty() && (words.front() == kUnhold || words.front() == kHold);
}

std::optional<std::vector<std::string>> AptMark::showhold() {
  Role::CmdResult r = cmd({kShowHold});
  if (r.status != 0) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& line : Pkgr::split_lines(r.output)) {
    // A held package is one word; apt's notices ("W: ...") are not.
    std::string name = Pkgr::trim(line);
    if (!name.empty() && name.find_first_of(" \t") == std::string::npos) out.push_back(name);
  }
  return out;
}

bool AptMark::unhold(const std::string& package) {
  // A name that reads as an option is refused before the command is built.
  Role::refuse_option_like({package}, "package");
  return cmd({kUnhold, "--", package}).status == 0;
}

}  // namespace Zembra::Binaries::Debian
