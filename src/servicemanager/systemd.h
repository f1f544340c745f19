// Zembra::ServiceManager::Manager::Systemd: the init-system manager for
// services that run as systemd units.
#pragma once

#include <string>

#include "servicemanager/manager_interface.h"

namespace Zembra::ServiceManager::Manager {

class Systemd : public ::Zembra::ServiceManager::ManagerInterface {
 public:
  static constexpr const char* kClassName = "Zembra::ServiceManager::Manager::Systemd";

  // `service`: the unit base name; `record`: the unit's properties read
  // when the manager was chosen.
  Systemd(std::string service, UnitRecord record);

  std::string class_name() const override { return kClassName; }
  const std::string& service() const override { return service_; }

  bool start(Base& srv) override;
  bool stop(Base& srv) override;
  bool reload(Base& srv) override;
  const UnitRecord* service_via_systemd() const override { return &record_; }

 private:
  std::string service_;
  UnitRecord record_;
};

}  // namespace Zembra::ServiceManager::Manager
