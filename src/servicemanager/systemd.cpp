#include "servicemanager/systemd.h"

#include <stdexcept>

namespace Zembra::ServiceManager::Manager {

Systemd::Systemd(std::string service, UnitRecord record)
    : service_(std::move(service)), record_(std::move(record)) {}

bool Systemd::start(Base&) { throw std::logic_error("Starting through systemd is not available yet."); }
bool Systemd::stop(Base&) { throw std::logic_error("Stopping through systemd is not available yet."); }
bool Systemd::reload(Base&) { throw std::logic_error("Reloading through systemd is not available yet."); }

}  // namespace Zembra::ServiceManager::Manager
