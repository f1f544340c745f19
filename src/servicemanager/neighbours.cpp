#include "servicemanager/neighbours.h"

#include <sys/stat.h>

#include "logging/log_check.h"
#include "pkgr/pkgr.h"
#include "proc/app_port.h"
#include "saferun/ionice.h"
#include "config/rlimit.h"
#include "servertype/profile_roles.h"
#include "services/monvexd_tiny.h"

namespace Zembra::ServiceManager::Neighbours {

std::function<int(const std::string&)> is_service_allowed = default_is_service_allowed;
std::function<bool(const std::string&, int)> suspend_service = default_suspend_service;
std::function<std::optional<std::string>(const std::string&)> get_package_version =
    default_get_package_version;
std::function<void()> logcheck = default_logcheck;
std::function<void()> unset_rlimits = default_unset_rlimits;
std::function<bool()> ionice_reset = default_ionice_reset;
std::function<void(const std::vector<int>&, bool, const std::vector<std::string>&)>
    kill_apps_on_ports = default_kill_apps_on_ports;

int default_is_service_allowed(const std::string& service) {
  return Server::Type::Profile::Roles::is_service_allowed(service);
}

bool default_suspend_service(const std::string& service, int delay) {
  return Monvexd::Tiny::suspend_service(service, delay);
}

std::optional<std::string> default_get_package_version(const std::string& package) {
  return Pkgr::get_package_version(package);
}

void default_logcheck() { LogCheck::logcheck(); }

void default_unset_rlimits() {
  (void)Rlimit::set_rlimit_to_infinity();
  (void)Rlimit::set_open_files_to_maximum();
}

bool default_ionice_reset() { return IONice::reset().value_or(0) == 1; }

void default_kill_apps_on_ports(const std::vector<int>& ports, bool verbose,
                                const std::vector<std::string>& exclude_ips) {
  std::vector<uint16_t> list;
  for (int p : ports) {
    if (p > 0 && p <= 65535) list.push_back(static_cast<uint16_t>(p));
  }
  if (!list.empty()) Kill::AppPort::kill_apps_on_ports(list, verbose, exclude_ips);
}

}  // namespace Zembra::ServiceManager::Neighbours
