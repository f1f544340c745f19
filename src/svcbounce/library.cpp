#include "svcbounce/library.h"

#include <stdexcept>

#include "servicemanager/run_context.h"
#include "svcbounce/initd.h"
#include "svcbounce/lock.h"
#include "svcbounce/svcbounce.h"

namespace Zembra::SvcBounce {

ServiceManager::ParsedOptions Library::parseargv() { return SvcBounce::parseargv(); }

std::shared_ptr<ServiceManager::OutputObject> Library::get_formatted_output_object(
    const std::vector<std::string>& words) {
  return SvcBounce::get_formatted_output_object(words);
}

void Library::setuppath() { SvcBounce::setuppath(); }

std::shared_ptr<ServiceManager::RunLock> Library::new_lock(const std::string& name) {
  return Lock::create(name);
}

std::optional<ServiceManager::UnitRecord> Library::has_service_via_systemd(const std::string&) {
  // Without the systemd queries no unit is known.
  return std::nullopt;
}

std::string Library::check_service(const ServiceManager::CheckServiceOptions& o) {
  throw std::logic_error("The running check of “" + o.service + "” is not available yet.");
}

void Library::install() {
  static Library library;
  if (!ServiceManager::RunContext::has_restart_library()) ServiceManager::RunContext::set_restart_library(&library);
}

}  // namespace Zembra::SvcBounce
