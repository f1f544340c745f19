// Zembra::SvcBounce::Library: the restart library as the service object
// calls it (ServiceManager::RestartLibrary).  `install` puts the process's
// instance in place; the factory does so before it builds an object.
#pragma once

#include "servicemanager/restart_library.h"

namespace Zembra::SvcBounce {

class Library : public ServiceManager::RestartLibrary {
 public:
  ServiceManager::ParsedOptions parseargv() override;
  std::shared_ptr<Output> get_formatted_output_object(
      const std::vector<std::string>& words) override;
  void setuppath() override;
  std::shared_ptr<ServiceManager::RunLock> new_lock(const std::string& name) override;
  std::optional<ServiceManager::UnitRecord> has_service_via_systemd(const std::string& unit) override;
  std::string check_service(const ServiceManager::CheckServiceOptions& options) override;
  std::optional<std::string> get_pid_via_systemd(const std::string& unit) override;
  std::vector<std::string> get_pids_via_systemd(const std::string& unit) override;
  ServiceManager::UnitRecord get_unit_state_via_systemd(const std::string& unit) override;
  std::vector<pid_t> doomed_survivors(const std::vector<std::string>& rules,
                                      const std::vector<std::string>& allowed_owners) override;
  int doomedprocess(const std::vector<std::string>& rules, bool verbose) override;
  int doomedprocess_of_owners(const std::vector<std::string>& rules, bool verbose,
                              const std::vector<std::string>& allowed_owners) override;
  std::string getinitfile(const std::string& service) override;
  std::optional<pid_t> logged_startup(const std::string& service, bool wipe,
                                      const std::vector<std::string>& cmd, bool wait) override;

  // Installs the process's instance into RunContext (once).
  static void install();
};

}  // namespace Zembra::SvcBounce
