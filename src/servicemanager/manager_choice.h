// Zembra::ServiceManager::ManagerChoice: which init-system manager controls
// a service on this host.  The service object asks for its manager here, so
// that the object and the two managers it can be given do not include one
// another.
#pragma once

#include <memory>

namespace Zembra::ServiceManager {

class Base;
class ManagerInterface;

namespace ManagerChoice {

// The manager for the service of `srv`: the init-script manager on the
// systemd marker argument or when init started the run (the run is then the
// unit's own command); the systemd manager when systemd knows the unit; else
// the init-script manager, with a warning unless a base installation is in
// progress.
std::shared_ptr<ManagerInterface> choose(Base& srv);

}  // namespace ManagerChoice
}  // namespace Zembra::ServiceManager
