/*
 * Runs apt-cache show and turns its text into one map per stanza. Both public queries go through
 * _show, which builds the command and hands the output to _parse_show only when the tool exits
 * with 0.
 */
#include "pkgr/debian_apt_cache.h"

#include <cctype>

#include "base/string_func.h"
#include "pkgr/text.h"

namespace Zembra::Binaries::Debian {

using Role::CmdResult;

bool AptCache::needs_lock(const std::vector<std::string>& words) const {
  return !words.empty() && words.front() == kLockingAction;
}

std::vector<PackageShow> AptCache::_parse_show(const std::string& output) {
  auto stanzas = Pkgr::split_on(output, "\n\n");
  // Trailing empty pieces are no stanzas.
  while (!stanzas.empty() && Pkgr::trim(stanzas.back()).empty()) stanzas.pop_back();
  if (!stanzas.empty() && stanzas.front().find(kNoticeText) != std::string::npos) stanzas.pop_back();
  std::vector<PackageShow> out;
  for (const auto& stanza : stanzas) {
    PackageShow record;
    std::optional<std::string> current;
    for (const auto& line : Pkgr::split_lines(stanza)) {
      // A continuation line joins the field read last, its leading separator kept; before the
      // first field there is nothing to join.
      if (line.starts_with(Role::Cmd::kSeparator) && current) {
        record[*current] += line;
        continue;
      }
      // Splits at the first colon followed by a space, so "Version: 1:2.3" gives "version" and
      // "1:2.3", the epoch colon left intact.
      size_t at = line.find(": ");
      if (at == std::string::npos) continue;
      std::string name = StringFunc::lower(line.substr(0, at));
      current = name;
      record[name] = line.substr(at + 2);
    }
    out.push_back(std::move(record));
  }
  return out;
}

std::optional<std::vector<PackageShow>> AptCache::_show(bool all_versions, const std::vector<std::string>& packages) {
  Role::refuse_option_like(packages, "package");
  std::vector<std::string> words{kShow};
  if (!all_versions) words.emplace_back(kNoAllVersions);
  // Whatever follows this word is read as a package name, not an option, so the names must come
  // last.
  words.emplace_back(kEndOfOptions);
  words.insert(words.end(), packages.begin(), packages.end());
  CmdResult r = cmd(words);
  if (r.status != 0) return std::nullopt;
  return _parse_show(r.output);
}

std::optional<PackageShow> AptCache::show(const std::string& package) {
  auto list = _show(false, {package});
  // A failed command and an output without stanzas look the same to the caller.
  if (!list || list->empty()) return std::nullopt;
  return list->front();
}

std::optional<std::vector<PackageShow>> AptCache::show_all_versions(const std::vector<std::string>& packages) {
  return _show(true, packages);
}

}  // namespace Zembra::Binaries::Debian
