/*
 * Works out which packages are version-locked, asks dnf for updates and tests whether rpm can
 * install, all through wrappers that are created on first use and then kept. For locks, dnf's
 * entries become possible name and version readings, and rpm is asked about installed names only
 * when an entry has more than one. The installability check runs in a fixed order: query the
 * database, clear an old test package, install the test file, look for its marker, remove the
 * package.
 */
#include "pkgr/yum.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <map>
#include <set>

#include "errors/exception.h"
#include "pkgr/text.h"
#include "data/pattern.h"
#include "logging/finally.h"
#include "saferun/object.h"

namespace Zembra::Pkgr {

using Binaries::Role::CmdResult;

namespace {

using Pkgr::env_true;

void progress(Logger* logger, std::string message) {
  // Without a logger the progress text is dropped; callers need no check of their own. With one,
  // the message's own trailing newlines go first, so it ends in exactly one.
  if (!logger) return;
  while (!message.empty() && message.back() == '\n') message.pop_back();
  logger->info(message + Yum::kTerminator);
}

}  // namespace

Binaries::Rpm& Yum::binary_rpm() {
  if (!_rpm) _rpm = std::make_unique<Binaries::Rpm>();
  return *_rpm;
}

Binaries::Dnf& Yum::binary_dnf() {
  if (!_dnf) _dnf = std::make_unique<Binaries::Dnf>();
  return *_dnf;
}

Binaries::RepoQuery& Yum::binary_repoquery() {
  if (!_repoquery) _repoquery = std::make_unique<Binaries::RepoQuery>();
  return *_repoquery;
}

VersionMap Yum::get_version_with_arch_suffix(const std::vector<std::string>& packages) {
  auto& rpm = binary_rpm();
  const bool previous = rpm.with_arch_suffix();
  rpm.set_with_arch_suffix(true);
  // The flag sits on the wrapper that later calls reuse, so it goes back to its earlier value even
  // when get_version throws. Otherwise plain version queries would start to answer with
  // architecture suffixes.
  Finally restore{[&rpm, previous] { rpm.set_with_arch_suffix(previous); }};
  return rpm.get_version(packages);
}

namespace {

// One way to read a lock entry: the package name, and the version text
// after it (empty when the entry is the name alone).
struct Reading {
  std::string name, version;
};

bool digit_led(const std::string& text) { return !text.empty() && text[0] >= '0' && text[0] <= '9'; }

// The readings of an entry, most literal first: NAME, NAME-VERSION,
// NAME-VERSION-RELEASE.  What dnf writes, NAME-EPOCH:VERSION-RELEASE.*
// (the old yum: EPOCH:NAME-VERSION-RELEASE.*), has one reading only.
std::vector<Reading> readings(std::string entry) {
  static const auto any_tail = Pattern::compile_flags(R"(\.\*$)", "u");
  static const auto epoch_head = Pattern::compile_flags(R"(^[0-9]+:)", "u");
  // "bash-0:5.1-2.el9.*" loses its ".*" and gives the name "bash" with "0:5.1-2.el9". The version
  // and release parts admit no hyphen or colon, so a name with hyphens still splits at one place
  // only.
  static const auto with_epoch = Pattern::compile_flags(R"(^(.+)-([0-9]+:[^-:]+-[^-:]+)$)", "u");
  if (auto at = any_tail.find(entry)) entry.erase(at->first);
  if (auto m = with_epoch.match(entry)) return {{*(*m)[1], *(*m)[2]}};
  if (auto at = epoch_head.find(entry)) {
    // EPOCH:NAME-VERSION-RELEASE: the name is all before the last two
    // hyphens, whatever the release begins with.
    entry.erase(0, at->second);
    // "0:foo-bar-1.2-3.el9" arrives here as "foo-bar-1.2-3.el9" and splits into "foo-bar" and
    // "1.2-3.el9". If name, version or release would be empty, the entry goes on to the general
    // readings below, without its epoch.
    const size_t last = entry.rfind('-');
    const size_t before = last == std::string::npos || last == 0 ? std::string::npos : entry.rfind('-', last - 1);
    if (before != std::string::npos && before > 0 && last > before + 1 && last + 1 < entry.size())
      return {{entry.substr(0, before), entry.substr(before + 1)}};
  }
  std::vector<Reading> out;
  if (entry.empty()) return out;
  // The order matters: get_version_locks falls back to the first installed reading, and to this
  // one when none is installed. For "zt-toolset-13-1.0" the list is the whole text, then
  // "zt-toolset-13" at "1.0", then "zt-toolset" at "13-1.0".
  out.push_back({entry, ""});
  const size_t last = entry.rfind('-');
  if (last == std::string::npos || last == 0) return out;
  const std::string tail = entry.substr(last + 1);
  if (digit_led(tail)) out.push_back({entry.substr(0, last), tail});
  // The return above rules out last == 0, so last - 1 cannot wrap around.
  const size_t before = entry.rfind('-', last - 1);
  if (before != std::string::npos && before > 0 && last > before + 1) {
    const std::string version = entry.substr(before + 1, last - before - 1);
    if (digit_led(version) && digit_led(tail)) out.push_back({entry.substr(0, before), version + "-" + tail});
  }
  return out;
}

// VERSION or VERSION-RELEASE against an installed [EPOCH:]VERSION-RELEASE.
bool version_matches(const std::string& installed, const std::string& version) {
  const size_t colon = installed.find(':');
  const std::string plain = colon == std::string::npos ? installed : installed.substr(colon + 1);
  // Installed "1:2.4-5.el9" matches "2.4" and "2.4-5.el9". The added hyphen keeps "2" from
  // matching, as a version must agree whole. The epoch is cut from the installed side only,
  // because readings that carry an epoch stand alone and are not compared here.
  return plain == version || plain.starts_with(version + "-");
}

}  // namespace

std::vector<std::string> Yum::get_version_locks(const std::vector<std::string>& packages) {
  if (packages.empty()) return {};
  auto entries = binary_dnf().versionlock_list();
  if (entries.empty()) return {};
  // A hand-written entry may read several ways, since names hold hyphens
  // and digits (zt-toolset-13-1.0: zt-toolset-13 at 1.0, or zt-toolset at
  // 13-1.0): it locks the package that is installed at that version, else
  // the longest installed name among its readings, else the entry read as
  // written.  An entry never locks a package only because its name begins
  // with that package's name.
  std::vector<std::vector<Reading>> all;
  // Names from entries with several readings; an entry with a single reading is settled without
  // asking rpm.
  std::set<std::string> ambiguous;
  for (const auto& entry : entries) {
    if (entry.starts_with('!')) continue;  // an exclusion, not a lock
    all.push_back(readings(entry));
    if (all.back().size() > 1)
      for (const auto& r : all.back()) ambiguous.insert(r.name);
  }
  std::map<std::string, std::string> installed;
  if (!ambiguous.empty()) {
    std::vector<std::string> names;
    // A leading hyphen could pass for an option and glob characters for a pattern, so such names
    // are not queried and their readings count as not installed.
    for (const auto& n : ambiguous)
      if (!n.empty() && n.front() != '-' && n.find_first_of("*?[]\\") == std::string::npos) names.push_back(n);
    if (!names.empty()) installed = binary_rpm().installed_packages(names);
  }
  std::set<std::string> locked;
  for (const auto& reads : all) {
    // An entry of just ".*" is empty once its tail is cut and locks nothing.
    if (reads.empty()) continue;
    if (reads.size() == 1) {
      locked.insert(reads[0].name);
      continue;
    }
    const Reading* pick = nullptr;
    for (const auto& r : reads) {
      auto it = installed.find(r.name);
      if (it == installed.end()) continue;
      // A version match ends the search even if an earlier reading is installed. With
      // zt-toolset-13 at 2.0-1 and zt-toolset at 13-1.0, the entry "zt-toolset-13-1.0" first
      // remembers zt-toolset-13, then locks zt-toolset.
      if (!r.version.empty() && version_matches(it->second, r.version)) {
        pick = &r;
        break;
      }
      if (!pick) pick = &r;  // the most literal installed reading
    }
    locked.insert(pick ? pick->name : reads[0].name);
  }
  // The answer keeps the caller's order and any duplicates, and leaves out locked names that were
  // not asked about.
  std::vector<std::string> out;
  for (const auto& p : packages)
    if (locked.count(p)) out.push_back(p);
  return out;
}

int Yum::remove_version_locks(const std::vector<std::string>& packages) {
  if (packages.empty()) return 0;
  return binary_dnf().versionlock_delete(packages);
}

std::string Yum::package_manager_path() {
  // A failure to find dnf becomes an empty path, which check_updates_available tests before it
  // runs anything.
  try {
    return binary_dnf().bin();
  } catch (const std::exception&) {
    return "";
  }
}

int Yum::check_updates_available(const std::string& release_package) {
  const std::string dnf = package_manager_path();
  if (dnf.empty()) throw Exception::create_base_raw(kNoDnf);
  Binaries::Role::refuse_option_like({release_package}, "package");
  SafeRun::Options o;
  o.program = dnf;
  o.args = {kUpdateWords[0], kUpdateWords[1], "--", release_package};
  o.timeout = kUpdateTimeout;
  SafeRun::Object run(std::move(o));
  // The status goes back as it is, for the caller to interpret; -1 means that the run left none.
  return run.CHILD_ERROR().value_or(-1);
}

LockHold Yum::lock_for_external_install(Logger* logger) {
  // The word is no rpm query, and everything but queries takes the RPM lock, so the caller gets
  // the lock that an rpm install would hold.
  return binary_rpm().get_lock_for_cmd(logger, {kExternalInstall});
}

// The first value is 1 when packages can be installed and 0 when not, with the reason in the
// second. A failed removal of the test package is only logged and does not change the result.
std::pair<int, std::string> Yum::verify_package_manager_can_install_packages(Logger* logger) {
  auto& rpm = binary_rpm();
  const auto q = rpm._q();
  // Takes the first three words of _q(), which must therefore return at least three.
  std::vector<std::string> probe{q[0], q[1], q[2], "--", PROBE_PACKAGE};
  CmdResult r = rpm.cmd_with_logger(logger, probe);
  if (r.status != 0) {
    // The exit code is in the status's high byte: 256 is reported as 1.
    std::string message = fmt::format(kProbeFailed, r.status >> 8, r.output);
    progress(logger, message);
    return {0, message};
  }
  if (env_true(Binaries::Role::Cmd::kBaseInstallEnv)) return {1, ""};

  progress(logger, kCheckingTest);
  std::vector<std::string> test{q[0], q[1], q[2], "--", TEST_PACKAGE};
  const std::vector<std::string> remove{Binaries::Rpm::kErase, Binaries::Rpm::kNoDeps, "--", TEST_PACKAGE};
  // Run without the logger, since a missing test package is the normal case here and no error.
  if (rpm.cmd(test).status == 0) {
    progress(logger, kRemovingOld);
    CmdResult gone = rpm.cmd_with_logger(logger, remove);
    if (gone.status != 0)
      progress(logger, fmt::format(kRemoveFailed, gone.output.empty() ? kNoRemoveOutput : gone.output));
  }
  struct stat st {};
  // Without a non-empty regular test file the install step is skipped and the check still
  // succeeds.
  if (::stat(TEST_PACKAGE_FILE.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    progress(logger, kInstallingTest);
    CmdResult installed = rpm.cmd_with_logger(logger, {kInstallWords[0], kInstallWords[1], "--", TEST_PACKAGE_FILE});
    if (installed.status != 0) {
      std::string message = fmt::format(kInstallFailed, TEST_PACKAGE_FILE, installed.status >> 8);
      progress(logger, message);
      return {0, message};
    }
    // A zero status from rpm is not enough: the marker shows that the install really left a file
    // on disk. On this failure the test package stays installed until the next check removes it.
    if (::access(TEST_MARKER_FILE.c_str(), F_OK) != 0) {
      progress(logger, kMarkerMissing);
      return {0, kMarkerMissing};
    }
    if (rpm.cmd_with_logger(logger, remove).status != 0) progress(logger, kCleanupFailed);
  }
  return {1, ""};
}

}  // namespace Zembra::Pkgr
