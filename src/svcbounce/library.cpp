#include "svcbounce/library.h"

#include <stdexcept>

#include "servicemanager/run_context.h"
#include "svcbounce/check_service.h"
#include "svcbounce/initd.h"
#include "svcbounce/lock.h"
#include "svcbounce/startup_log.h"
#include "svcbounce/svcbounce.h"
#include "svcbounce/systemd.h"

namespace Zembra::SvcBounce {

ServiceManager::ParsedOptions Library::parseargv() { return SvcBounce::parseargv(); }

std::shared_ptr<Output> Library::get_formatted_output_object(
    const std::vector<std::string>& words) {
  return SvcBounce::get_formatted_output_object(words);
}

void Library::setuppath() { SvcBounce::setuppath(); }

std::shared_ptr<ServiceManager::RunLock> Library::new_lock(const std::string& name) {
  return Lock::create(name);
}

std::optional<ServiceManager::UnitRecord> Library::has_service_via_systemd(const std::string& unit) {
  return Systemd::has_service_via_systemd(unit);
}

std::string Library::check_service(const ServiceManager::CheckServiceOptions& o) {
  CheckOptions c;
  auto set = [](std::optional<std::string>& to, const std::string& v) {
    if (!v.empty()) to = v;
  };
  set(c.service, o.service);
  set(c.pid, o.pid);
  c.check_method = o.check_method;
  set(c.pidfile, o.pidfile);
  set(c.user, o.user);
  c.ignore_systemd = o.ignore_systemd;
  set(c.command_line_regex, o.command_line_regex);
  set(c.pid_exe, o.pid_exe);
  set(c.service_binary, o.service_binary);
  c.doomed_rules = o.doomed_rules;
  return SvcBounce::check_service(c);
}

std::optional<std::string> Library::get_pid_via_systemd(const std::string& unit) {
  return Systemd::get_pid_via_systemd(unit);
}

std::vector<std::string> Library::get_pids_via_systemd(const std::string& unit) {
  return Systemd::get_pids_via_systemd(unit);
}

ServiceManager::UnitRecord Library::get_unit_state_via_systemd(const std::string& unit) {
  return Systemd::get_unit_state_via_systemd(unit);
}

std::vector<pid_t> Library::doomed_survivors(const std::vector<std::string>& rules,
                                             const std::vector<std::string>& allowed_owners) {
  DoomedRules r;
  r.names = rules;
  return SvcBounce::doomed_survivors(r, allowed_owners.empty() ? nullptr : &allowed_owners);
}

int Library::doomedprocess(const std::vector<std::string>& rules, bool verbose) {
  DoomedRules r;
  r.names = rules;
  return SvcBounce::doomedprocess(r, verbose);
}

int Library::doomedprocess_of_owners(const std::vector<std::string>& rules, bool verbose,
                                     const std::vector<std::string>& allowed_owners) {
  DoomedRules r;
  r.names = rules;
  return SvcBounce::doomedprocess(r, verbose, 0, allowed_owners.empty() ? nullptr : &allowed_owners);
}

std::string Library::getinitfile(const std::string& service) { return SvcBounce::getinitfile(service); }

std::optional<pid_t> Library::logged_startup(const std::string& service, bool wipe,
                                             const std::vector<std::string>& cmd, bool wait) {
  return SvcBounce::logged_startup(service, wipe, cmd, {.wait = wait});
}

void Library::install() {
  static Library library;
  if (!ServiceManager::RunContext::has_restart_library()) ServiceManager::RunContext::set_restart_library(&library);
}

}  // namespace Zembra::SvcBounce
