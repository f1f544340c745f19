/*
 * Gives the operations of RestartLibrary bodies that throw, so that a subclass overrides just
 * those its callers reach. They share one local helper and keep no state. A forgotten override
 * thus stops the caller with an exception, where an empty record or pid list would pass for an
 * answer from systemd.
 */
#include "servicemanager/restart_library.h"

#include <stdexcept>

namespace Zembra::ServiceManager {

namespace {
// Being noreturn lets the bodies below that have a result type end without a return statement; if
// it could return, running off their end would be undefined behaviour.
[[noreturn]] void not_offered(const char* what) {
  throw std::logic_error(std::string("The restart library does not offer “") + what + "”.");
}
}  // namespace

ParsedOptions RestartLibrary::parseargv() { not_offered("parseargv"); }
std::shared_ptr<Output> RestartLibrary::get_formatted_output_object(
    const std::vector<std::string>&) {
  not_offered("get_formatted_output_object");
}
void RestartLibrary::setuppath() { not_offered("setuppath"); }
std::shared_ptr<RunLock> RestartLibrary::new_lock(const std::string&) { not_offered("new_lock"); }
std::optional<UnitRecord> RestartLibrary::has_service_via_systemd(const std::string&) {
  not_offered("has_service_via_systemd");
}
std::string RestartLibrary::check_service(const CheckServiceOptions&) {
  not_offered("check_service");
}

std::optional<std::string> RestartLibrary::get_pid_via_systemd(const std::string&) {
  not_offered("get_pid_via_systemd");
}
std::vector<std::string> RestartLibrary::get_pids_via_systemd(const std::string&) {
  not_offered("get_pids_via_systemd");
}
UnitRecord RestartLibrary::get_unit_state_via_systemd(const std::string&) {
  not_offered("get_unit_state_via_systemd");
}
std::vector<pid_t> RestartLibrary::doomed_survivors(const std::vector<std::string>&,
                                                    const std::vector<std::string>&) {
  not_offered("doomed_survivors");
}
int RestartLibrary::doomedprocess(const std::vector<std::string>&, bool) { not_offered("doomedprocess"); }
// Does not fall back on doomedprocess, which takes no owners: a subclass that overrides one of the
// two still throws for the other.
int RestartLibrary::doomedprocess_of_owners(const std::vector<std::string>&, bool,
                                            const std::vector<std::string>&) {
  not_offered("doomedprocess_of_owners");
}
std::string RestartLibrary::getinitfile(const std::string&) { not_offered("getinitfile"); }
std::optional<pid_t> RestartLibrary::logged_startup(const std::string&, bool,
                                                    const std::vector<std::string>&, bool) {
  not_offered("logged_startup");
}

}  // namespace Zembra::ServiceManager
