// Zembra::ServiceManager::Manager::Initd: the init-system manager for
// services without a systemd unit: init scripts and direct launch.
#pragma once

#include <string>

#include "servicemanager/manager_interface.h"

namespace Zembra::ServiceManager::Manager {

class Initd : public ::Zembra::ServiceManager::ManagerInterface {
 public:
  static constexpr const char* kClassName = "Zembra::ServiceManager::Manager::Initd";

  Initd(std::string service, bool this_process_was_executed_by_systemd);

  std::string class_name() const override { return kClassName; }
  const std::string& service() const override { return service_; }
  bool this_process_was_executed_by_systemd() const override { return by_systemd_; }

  bool start(Base& srv) override;
  bool stop(Base& srv) override;
  bool reload(Base& srv) override;

 private:
  std::string service_;
  bool by_systemd_;
};

}  // namespace Zembra::ServiceManager::Manager
