// Zembra::Kill::AppPort: ends whatever holds a service's ports before the
// service starts on them (listening TCP and bound UDP sockets), with the
// escalation of Zembra::Kill, sparing this process and its ancestors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Zembra::Kill::AppPort {

// The component's own verbosity setting.
inline bool VERBOSE = false;
// Seconds to wait after the first signal.
inline double WAIT_TIME = 5.0;

// Kills the holders of `ports`, leaving out sockets bound to an address in
// `exclude_ips`.  1 when there were none or all of them ended, else 0.
int kill_apps_on_ports(const std::vector<uint16_t>& ports, bool verbose = VERBOSE,
                       const std::vector<std::string>& exclude_ips = {});

}  // namespace Zembra::Kill::AppPort
