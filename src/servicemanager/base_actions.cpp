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

}  // namespace Zembra::ServiceManager
