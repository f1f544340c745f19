#include "proc/app_port.h"

#include <set>

#include "proc/fuser.h"
#include "proc/kill.h"

namespace Zembra::Kill::AppPort {

int kill_apps_on_ports(const std::vector<uint16_t>& ports, bool verbose,
                       const std::vector<std::string>& exclude_ips) {
  auto lineage = own_lineage();
  std::set<pid_t> spared(lineage.begin(), lineage.end());
  std::set<pid_t> seen;
  std::vector<ProcessId> victims;
  for (const auto& [port, pids] : Fuser::port_holders(ports, exclude_ips))
    for (pid_t p : pids)
      if (!spared.count(p) && seen.insert(p).second)
        if (auto id = identify(p)) victims.push_back(*id);
  if (victims.empty()) return 1;
  std::string display = "port";
  if (ports.size() > 1) display += "s";
  for (size_t i = 0; i < ports.size(); ++i) display += (i ? ", " : " ") + std::to_string(ports[i]);
  return safekill_processes(victims, verbose, WAIT_TIME, display);
}

}  // namespace Zembra::Kill::AppPort
