#include "servicemanager/manager_interface.h"

#include <stdexcept>

namespace Zembra::ServiceManager {

namespace {
[[noreturn]] void not_offered(const ManagerInterface& m, const char* what) {
  throw std::logic_error(m.class_name() + " does not offer “" + what + "”.");
}
}  // namespace

bool ManagerInterface::restart(Base&) { not_offered(*this, "restart"); }
void ManagerInterface::restart_attempt(Base&, int) { not_offered(*this, "restart_attempt"); }
std::string ManagerInterface::status_helper(Base&) { not_offered(*this, "status_helper"); }
bool ManagerInterface::check(Base&, const std::string&) { not_offered(*this, "check"); }
bool ManagerInterface::is_up(Base&, const IsUpOptions&) { not_offered(*this, "is_up"); }

}  // namespace Zembra::ServiceManager
