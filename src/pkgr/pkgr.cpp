/*
 * Forwards every package operation to one back-end object, which instance() creates on first use
 * and keeps in PKGR. Most functions pass their arguments straight through. Some add a step of
 * their own: the owner lookups by list refuse an empty one, the obsolete packages are filtered by
 * pattern, and the external lock gets a logger when the caller has none. The installability check
 * is also bounded in time, through a signal flag and a deadline that the tool runs share, and
 * turns exceptions into a status and message.
 */
#include "pkgr/pkgr.h"

#include <signal.h>

#include <fmt/format.h>

#include "errors/exception.h"
#include "logging/logger.h"
#include "os/os.h"
#include "pkgr/apt.h"
#include "pkgr/text.h"
#include "data/pattern.h"
#include "pkgr/yum.h"
#include "saferun/alarm.h"
#include "logging/finally.h"

namespace Zembra::Pkgr {

std::unique_ptr<Base> PKGR;

std::unique_ptr<Base> factory() {
  const std::string module = OS::package_manager_module();
  // The prefixed name serves only the error message; the choice below compares the bare module
  // name.
  const std::string cls = kBackendPrefix + module;
  if (module == "Apt") return std::make_unique<Apt>();
  if (module == "Yum") return std::make_unique<Yum>();
  throw Exception::create_base_raw(fmt::format(kUnknownBackend, cls));
}

Base& instance() {
  // If factory throws, PKGR stays empty and the next call tries again.
  if (!PKGR) PKGR = factory();
  return *PKGR;
}

// References obtained from instance() dangle after this; the next call chooses a back-end anew.
void _reset_instance() { PKGR.reset(); }

std::unique_ptr<Logger> _logger() {
  return std::make_unique<Binaries::Role::LoggerAdapter>(Zembra::Logger::create());
}

namespace {
// Callers run this before instance(), so an empty list throws without creating a back-end.
void need_files(const std::vector<std::string>& files) {
  if (files.empty()) throw Exception::create_base_raw(kNoFiles);
}

// Written by a signal handler, hence volatile sig_atomic_t; the handler sets the flag and does
// nothing else.
volatile sig_atomic_t g_install_check_timed_out = 0;
void on_install_check_alarm(int) { g_install_check_timed_out = 1; }
}  // namespace

// Whichever forwarding call comes first creates the back-end, so any of them can throw for an
// unknown module.
std::string name() { return instance().name(); }
std::optional<std::string> get_package_version(const std::string& package) {
  return instance().get_package_version(package);
}
int is_installed(const std::string& package) { return instance().is_installed(package); }
VersionMap get_version_for_packages(const std::vector<std::string>& packages) {
  return instance().get_version_for_packages(packages);
}
VersionMap get_version_with_arch_suffix(const std::vector<std::string>& packages) {
  return instance().get_version_with_arch_suffix(packages);
}
VersionMap query(const std::vector<std::string>& packages) { return instance().query(packages); }
VersionMap installed_packages(const std::vector<std::string>& packages) {
  return instance().installed_packages(packages);
}
std::map<std::string, std::optional<std::string>> get_packages_dependencies(const std::vector<std::string>& packages) {
  return instance().get_packages_dependencies(packages);
}
std::optional<Record> get_package_requires(const std::string& package) {
  return instance().get_package_requires(package);
}
std::vector<std::string> what_requires(const std::string& capability) {
  return instance().what_requires(capability);
}
std::optional<std::string> what_provides(const std::string& capability) {
  return instance().what_provides(capability);
}
int is_capability_available(const std::optional<std::string>& capability) {
  return instance().is_capability_available(capability);
}
std::vector<Record> what_provides_with_details(const std::string& capability) {
  return instance().what_provides_with_details(capability);
}
Record what_owns(const std::vector<std::string>& files) {
  need_files(files);
  return instance().what_owns(files);
}
Record what_owns_no_errors(const std::vector<std::string>& files) {
  need_files(files);
  return instance().what_owns_no_errors(files);
}
std::string what_package_owns_this_file(const std::string& file) {
  return instance().what_package_owns_this_file(file);
}
std::optional<std::vector<std::string>> list_files_from_package_path(const std::string& path) {
  return instance().list_files_from_package_path(path);
}
std::optional<std::vector<std::string>> list_files_from_installed_package(const std::string& package) {
  return instance().list_files_from_installed_package(package);
}
ChangelogMap changelog(const std::vector<std::string>& packages) { return instance().changelog(packages); }
std::optional<Record> get_package_scripts(const std::vector<std::string>& packages) {
  return instance().get_package_scripts(packages);
}
int verify_package(const std::string& package, const std::optional<std::string>& file) {
  return instance().verify_package(package, file);
}
bool package_file_is_signed_by_zembra(const std::string& path) {
  return instance().package_file_is_signed_by_zembra(path);
}
int add_repo_keys(const std::vector<std::string>& keys) { return instance().add_repo_keys(keys); }
void install_or_upgrade_from_file(const std::vector<std::string>& paths) {
  instance().install_or_upgrade_from_file(paths);
}
std::string remove_packages_nodeps(const std::vector<std::string>& packages) {
  return instance().remove_packages_nodeps(packages);
}

std::vector<std::string> _filter_obsoletes(const std::vector<std::string>& list) {
  static const auto keep = Pattern::compile_flags(kObsoletesPattern, "u");
  std::vector<std::string> out;
  // The pattern is tied to the start of the entry but not to its end, and wants at least one
  // character before ".zq11": "dovecot-2.3.zq11.x86_64" is kept, "dovecot.zq11" and "nginx-1.zq11"
  // are not.
  for (const auto& entry : list)
    if (keep.search(entry)) out.push_back(entry);
  return out;
}

std::vector<std::string> installed_zembra_obsoletes() {
  return _filter_obsoletes(instance().installed_zembra_obsoletes());
}
int check_updates_available(const std::string& release_package) {
  return instance().check_updates_available(release_package);
}
std::string package_manager_path() { return instance().package_manager_path(); }
ActiveLocks get_active_locks() { return instance().get_active_locks(); }

LockHold lock_for_external_install(Logger* logger) {
  if (logger) return instance().lock_for_external_install(logger);
  auto fallback = _logger();
  return instance().lock_for_external_install(fallback.get());
}

std::pair<int, std::string> verify_package_manager_can_install_packages(Logger* logger) {
  // Cleared first, or the alarm of an earlier check would make this one report a time-out at once.
  g_install_check_timed_out = 0;
  // The alarm marks the time-out; the deadline makes every tool run of the
  // check end by then, so the check itself cannot outlast it.
  Binaries::Role::Cmd::DEADLINE = Binaries::Role::Cmd::_monotonic_now() + INSTALL_CHECK_TIMEOUT;
  // DEADLINE is shared by the tool runs, so it must be cleared on every way out, or later commands
  // would inherit an expired limit. The object is destroyed after the return value is made, so
  // timed_out can still read the deadline.
  Finally clear{[] { Binaries::Role::Cmd::DEADLINE.reset(); }};
  // Either sign is enough, because a tool run may end at the deadline just before the alarm is
  // delivered. With a start at 1000 and the default 600 seconds, the clock counts as timed out
  // from 1600 on.
  auto timed_out = [] {
    return g_install_check_timed_out || Binaries::Role::Cmd::_monotonic_now() >= *Binaries::Role::Cmd::DEADLINE;
  };
  try {
    Alarm bound(INSTALL_CHECK_TIMEOUT, on_install_check_alarm);
    // Called inside the try, so a failure to create the back-end also becomes status 0 with a
    // message.
    auto answer = instance().verify_package_manager_can_install_packages(logger);
    // An answer that arrives too late is dropped, even a favourable one, since the tool runs
    // behind it may have been cut short.
    if (timed_out()) return {0, kInstallCheckTimedOut};
    return answer;
  } catch (const std::exception& e) {
    // Past the deadline the exception is probably a result of the cut-off, so the time-out is
    // reported instead of its text.
    if (timed_out()) return {0, kInstallCheckTimedOut};
    std::string message = e.what();
    // An exception without text still gives the caller a message to show.
    return {0, message.empty() ? std::string(kInstallCheckFailed) : message};
  }
}

std::vector<std::string> get_version_locks(const std::vector<std::string>& packages) {
  return instance().get_version_locks(packages);
}
int remove_version_locks(const std::vector<std::string>& packages) {
  return instance().remove_version_locks(packages);
}

}  // namespace Zembra::Pkgr
