// The actions of the service object: restart, start, stop, reload and the
// sanity checks.  This is the plain form (manager start, stop and reload;
// a restart is a stop and a start); the state machine with its waits,
// attempts and kill rules replaces it.
#include <stdexcept>

#include "servicemanager/base.h"

namespace Zembra::ServiceManager {

bool Base::_called_from_restart() {
  if (_pretend_not_called_from_restart()) {
    set__pretend_not_called_from_restart(0);
    return false;
  }
  return _restart_depth > 0;
}

bool Base::restart(const RestartOptions&) {
  struct Depth {
    int& d;
    explicit Depth(int& x) : d(x) { ++d; }
    ~Depth() { --d; }
  } depth(_restart_depth);
  if (is_up()) stop();
  else set_service_argv_action(kActionStart);
  return start();
}

bool Base::start() { return service_manager().start(*this); }

bool Base::stop() {
  if (!is_up()) return true;
  return service_manager().stop(*this);
}

bool Base::reload() { return service_manager().reload(*this); }

void Base::check_sanity() {}

std::optional<std::string> Base::wait_for_service_status(int) {
  if (!can_check_service_status()) return std::string("1");
  return get_status_string();
}

bool Base::is_up_via_pidfile() { return is_up({"pidfile"}); }
bool Base::kill_apps_on_ports(const std::vector<std::string>&) { return true; }
void Base::resetnice() {}
void Base::setrlimits() {}
void Base::_exit_if_block_fresh_install() {}
void Base::_verify_role() {}
int Base::_service_is_role_aware_and_disabled() { return 0; }
void Base::_terminate_orphaned_processes() {}

}  // namespace Zembra::ServiceManager
