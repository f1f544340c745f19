// Zembra::ServiceManager::Neighbours: what the start, stop and sanity checks
// of the service object ask of the modules around it: the server profile's
// roles, the service monitor's suspension, installed package versions, the
// panel's log directory, resource limits, I/O priority and the killing of
// port holders.
//
// Each is a replaceable function: the default is the small implementation
// here, and the registry modules install theirs as they come.  Tests put in
// their own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Zembra::ServiceManager::Neighbours {

// 1 when the server's roles allow SERVICE
// (Zembra::Server::Type::Profile::Roles::is_service_allowed).
extern std::function<int(const std::string& service)> is_service_allowed;

// Suspends SERVICE in the service monitor for DELAY seconds
// (Zembra::Monvexd::Tiny::suspend_service).
extern std::function<bool(const std::string& service, int delay)> suspend_service;

// The installed version of PACKAGE, or nullopt when it is not installed.
extern std::function<std::optional<std::string>(const std::string& package)>
    get_package_version;

// Throws naming the program and the directory when the panel's log
// directory is missing (Zembra::LogCheck::logcheck).
extern std::function<void()> logcheck;

// Lifts this process's resource limits before a service is started
// (memory limits to infinity, open files to the kernel's maximum).
extern std::function<void()> unset_rlimits;

// Resets this process's I/O priority (Zembra::IONice::reset); true on success.
extern std::function<bool()> ionice_reset;

// Ends the processes that hold PORTS (TCP or UDP, any local address but
// EXCLUDE_IPS), sparing this process and its ancestors
// (Zembra::Kill::AppPort::kill_apps_on_ports).
extern std::function<void(const std::vector<int>& ports, bool verbose,
                          const std::vector<std::string>& exclude_ips)>
    kill_apps_on_ports;

// The defaults.
int default_is_service_allowed(const std::string& service);
bool default_suspend_service(const std::string& service, int delay);
std::optional<std::string> default_get_package_version(const std::string& package);
void default_logcheck();
void default_unset_rlimits();
bool default_ionice_reset();
void default_kill_apps_on_ports(const std::vector<int>& ports, bool verbose,
                                const std::vector<std::string>& exclude_ips);

}  // namespace Zembra::ServiceManager::Neighbours
