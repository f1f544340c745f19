#include "servicemanager/initd.h"

#include <stdexcept>

namespace Zembra::ServiceManager::Manager {

Initd::Initd(std::string service, bool by_systemd) : service_(std::move(service)), by_systemd_(by_systemd) {}

bool Initd::start(Base&) { throw std::logic_error("Starting through init scripts is not available yet."); }
bool Initd::stop(Base&) { throw std::logic_error("Stopping through init scripts is not available yet."); }
bool Initd::reload(Base&) { throw std::logic_error("Reloading through init scripts is not available yet."); }

}  // namespace Zembra::ServiceManager::Manager
