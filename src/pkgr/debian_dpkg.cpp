/*
 * Asks dpkg which packages own a path and which packages it lists, and turns the text it prints
 * into names and records. The ownership queries run a -S search and read it through _owners;
 * owners and what_owns_files_no_errors search again without the leading /usr for a path that had
 * no owner. The listing takes a separate path: _parse_listing splits the rows and passes each
 * state column to _parse_attributes, which throws on a malformed one.
 */
#include "pkgr/debian_dpkg.h"

#include <fmt/format.h>

#include <set>

#include "errors/exception.h"
#include "data/pattern.h"
#include "pkgr/text.h"

namespace Zembra::Binaries::Debian {

using Role::CmdResult;

namespace {
bool absolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

// The package database may list a merged-/usr file only under the top
// level (/bin/ls for /usr/bin/ls): the path to ask for once more, if any.
std::optional<std::string> without_usr(const std::string& path) {
  // Four characters are cut and the second slash stays: "/usr/bin/ls" becomes "/bin/ls". Paths
  // that begin with /usr/local/zembra get no second form.
  if (path.starts_with("/usr/local/zembra") || !path.starts_with("/usr/")) return std::nullopt;
  return path.substr(4);
}
}  // namespace

bool Dpkg::needs_lock(const std::vector<std::string>& words) const {
  for (const auto& w : words) {
    // What follows "--" is an operand, so a file or package named "-r" there does not ask for the
    // lock.
    if (w == kEndOfOptions) break;
    for (const char* a : kLockingActions)
      if (w == a) return true;
  }
  return false;
}

std::vector<std::string> Dpkg::_owners(const std::string& output) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& line : Pkgr::split_lines(output)) {
    // Must come before the split: "diversion by dash from: /bin/sh" also holds ": " and would
    // yield "diversion by dash from" as an owner.
    if (line.starts_with(kDiversionBy) || line.starts_with(kLocalDiversion) || line.starts_with(kToolPrefix)) continue;
    // The separator includes the blank, so "libc6:amd64: /lib/x" is cut after "libc6:amd64" and
    // the architecture stays in the name.
    const size_t at = line.find(kOwnerSeparator);
    if (at == std::string::npos) continue;
    for (const auto& owner : Pkgr::split_on(line.substr(0, at), kOwnersJoin)) {
      std::string name = Pkgr::trim(owner);
      // The set only rejects repeats; the vector keeps the order of first appearance, which
      // what_owns relies on when it takes the front.
      if (!name.empty() && seen.insert(name).second) out.push_back(name);
    }
  }
  return out;
}

std::vector<std::string> Dpkg::owners(const std::string& path) {
  if (!absolute(path)) return {};
  CmdResult r = cmd({kSearch, kEndOfOptions, path});
  if (r.status != 0) {
    // The second result replaces the first, so the status check below judges whichever search ran
    // last.
    if (auto shorter = without_usr(path)) r = cmd({kSearch, kEndOfOptions, *shorter});
  }
  if (r.status != 0) return {};
  return _owners(r.output);
}

std::optional<std::string> Dpkg::what_owns(const std::string& path) {
  auto all = owners(path);
  if (all.empty()) return std::nullopt;
  return all.front();
}

std::optional<std::vector<std::string>> Dpkg::what_owns_files_no_errors(const std::vector<std::string>& paths) {
  std::vector<std::string> keep;
  for (const auto& p : paths)
    if (absolute(p)) keep.push_back(p);
  if (keep.empty()) return std::nullopt;
  std::set<std::string> names;
  // The paths dpkg found no owner of, as it names them.
  std::set<std::string> unowned;
  // The exit status is not consulted: dpkg -S ends non-zero when one path has no owner, yet still
  // prints the owners of the others. The lines it complains with are collected for the second
  // round.
  auto search = [&](const std::vector<std::string>& list) {
    std::vector<std::string> words{kSearch, kEndOfOptions};
    words.insert(words.end(), list.begin(), list.end());
    CmdResult r = cmd(words);
    for (const auto& line : Pkgr::split_lines(r.output))
      if (line.starts_with(kNoPathFound)) unowned.insert(line.substr(std::string_view(kNoPathFound).size()));
    for (auto& owner : _owners(r.output)) names.insert(std::move(owner));
  };
  search(keep);
  // Each path without an owner is asked for once more without /usr, as
  // what_owns does.
  std::vector<std::string> again;
  for (const auto& p : keep) {
    if (!unowned.count(p)) continue;
    if (auto shorter = without_usr(p)) again.push_back(*shorter);
  }
  if (!again.empty()) search(again);
  if (names.empty()) return std::nullopt;
  return std::vector<std::string>(names.begin(), names.end());
}

InstalledPackage Dpkg::_parse_attributes(const std::string& state) {
  // Exactly three characters are needed: "ii " gives desired "i", status "i" and an empty error. A
  // listing row shorter than that throws and ends the whole parse.
  if (state.size() != 3) throw Exception::create_base_raw(fmt::format(kBadState, state));
  InstalledPackage p;
  p.desired = state.substr(0, 1);
  p.status = state.substr(1, 1);
  p.error = Pkgr::trim(state.substr(2, 1));
  return p;
}

std::map<std::string, InstalledPackage> Dpkg::_parse_listing(const std::string& output) {
  static const auto ruler = Pattern::compile_flags(kRuler, "u");
  std::map<std::string, InstalledPackage> out;
  bool seen = false;
  for (const auto& line : Pkgr::split_lines(output)) {
    // Everything up to and including the ruler is heading. Output without a ruler therefore gives
    // an empty map.
    if (!seen) {
      seen = ruler.search(line);
      continue;
    }
    // dpkg-query's warnings (a damaged status file) are no rows.
    if (line.starts_with(kToolPrefix) || line.starts_with(kDpkgPrefix)) continue;
    const std::string state = line.substr(0, 3);
    auto fields = Pkgr::split_ws(line.size() > 3 ? std::string_view(line).substr(3) : "", 4);
    InstalledPackage p = _parse_attributes(state);
    // Fills a short row with empty strings, so the indexes 1 to 3 below stay in range.
    fields.resize(4);
    p.version = fields[1];
    p.architecture = fields[2];
    p.description = fields[3];
    out[fields[0]] = std::move(p);
  }
  return out;
}

std::map<std::string, InstalledPackage> Dpkg::installed_packages() {
  CmdResult r = cmd({kList, kNoPager});
  // The status is in wait form, with the exit code in the high byte: 256 is reported as 1.
  if (r.status != 0)
    throw Exception::create_base_raw(fmt::format(kListFailed, r.status >> 8, bin(), r.output));
  return _parse_listing(r.output);
}

std::optional<std::string> Dpkg::whatprovides(const std::string& path) {
  // Unlike owners, this neither requires an absolute path nor searches again without /usr.
  CmdResult r = cmd({kSearch, kEndOfOptions, path});
  if (r.status != 0) return std::nullopt;
  auto all = _owners(r.output);
  if (all.empty()) return std::nullopt;
  return Pkgr::join(all, kOwnersJoin);
}

}  // namespace Zembra::Binaries::Debian
