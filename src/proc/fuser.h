// Zembra::Fuser: which processes hold given files open, and which hold
// given TCP or UDP ports, from the descriptor links under the proc
// filesystem (no external tool is run).  Processes whose descriptors the
// caller may not read are silently skipped.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace Zembra::Fuser {

// Each path that some process holds open, with the holders' pids in text
// order of the pids ("1000" before "999").  Paths are compared with the
// link targets as text: only the kernel's own form of a path is found.
std::map<std::string, std::vector<pid_t>> check(const std::vector<std::string>& paths);
// The pid entries of the proc mount point, in directory order; empty when it
// cannot be read.
std::vector<std::string> running_processes();
// The given paths that process `pid` holds open, sorted; empty when its
// descriptor directory cannot be read.
std::vector<std::string> proc_has_open_files(std::string_view pid, const std::vector<std::string>& paths);

// A socket bound to a port: its local address as the kernel shows it
// (dotted IPv4, or IPv6 in the usual text form) and the socket inode.
struct PortSocket {
  uint16_t port = 0;
  std::string protocol;  // "tcp", "tcp6", "udp", "udp6"
  std::string address;
  unsigned long long inode = 0;
};
// The listening TCP sockets and bound UDP sockets on the given ports, from
// the proc filesystem's socket tables.
std::vector<PortSocket> sockets_on_ports(const std::vector<uint16_t>& ports);
// Each port that some process holds (listening TCP or bound UDP), with the
// holders' pids in text order; sockets bound to an address in
// `exclude_addresses` are left out.
std::map<uint16_t, std::vector<pid_t>> port_holders(const std::vector<uint16_t>& ports,
                                                    const std::vector<std::string>& exclude_addresses = {});

}  // namespace Zembra::Fuser
