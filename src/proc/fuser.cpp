#include "proc/fuser.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>

#include "errors/errno_guard.h"
#include "proc/proc_fs.h"
#include "proc/ps_parser.h"

namespace Zembra::Fuser {

namespace {

namespace ProcFs = Proc::ProcFs;

// Socket tables under PROC_PATH and the TCP listening state.
constexpr std::array<std::string_view, 4> kSocketTables = {"tcp", "tcp6", "udp", "udp6"};
constexpr const char* kTcpListen = "0A";
constexpr const char* kUdpUnconnected = "07";
constexpr std::string_view kSocketPrefix = "socket:[";

struct DirCloser {
  void operator()(DIR* d) const {
    if (d) ::closedir(d);
  }
};

// Calls `each(name)` for every numeric entry of `dir_path`; false when the
// directory cannot be opened.
template <class F>
bool for_each_numeric(const std::string& dir_path, F each) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(dir_path.c_str()));
  if (!dir) return false;
  while (dirent* de = ::readdir(dir.get()))
    if (ProcFs::is_pid_name(de->d_name)) each(static_cast<const char*>(de->d_name), ::dirfd(dir.get()));
  return true;
}

std::vector<std::string> sorted_pid_names() {
  auto pids = running_processes();
  std::sort(pids.begin(), pids.end());
  return pids;
}

// Calls `each(target)` for every descriptor link of `pid` that reads.
template <class F>
void for_each_fd_target(std::string_view pid, F each) {
  for_each_numeric(PsParser::PROC_PATH + "/" + std::string(pid) + "/fd", [&](const char* fd, int dfd) {
    if (auto target = ProcFs::read_link_at(dfd, fd)) each(*target);
  });
}

std::string ipv4_text(const std::string& hex) {
  in_addr a{};
  a.s_addr = static_cast<in_addr_t>(std::stoul(hex, nullptr, 16));  // kernel byte order
  char buf[INET_ADDRSTRLEN];
  return ::inet_ntop(AF_INET, &a, buf, sizeof buf) ? buf : "";
}

std::string ipv6_text(const std::string& hex) {
  in6_addr a{};
  if (hex.size() != 32) return "";
  // Four 32-bit words, each in the kernel's byte order.
  for (int w = 0; w < 4; ++w) {
    uint32_t word = static_cast<uint32_t>(std::stoul(hex.substr(static_cast<size_t>(w) * 8, 8), nullptr, 16));
    std::memcpy(&a.s6_addr[w * 4], &word, 4);
  }
  char buf[INET6_ADDRSTRLEN];
  return ::inet_ntop(AF_INET6, &a, buf, sizeof buf) ? buf : "";
}

}  // namespace

std::vector<std::string> running_processes() {
  std::vector<std::string> out;
  for_each_numeric(PsParser::PROC_PATH, [&](const char* name, int) { out.emplace_back(name); });
  return out;
}

std::vector<std::string> proc_has_open_files(std::string_view pid, const std::vector<std::string>& paths) {
  ErrnoGuard guard;
  std::set<std::string> wanted(paths.begin(), paths.end());
  std::set<std::string> found;
  if (!ProcFs::is_pid_name(pid)) return {};
  for_each_fd_target(pid, [&](const std::string& target) {
    if (wanted.count(target)) found.insert(target);
  });
  return {found.begin(), found.end()};
}

std::map<std::string, std::vector<pid_t>> check(const std::vector<std::string>& paths) {
  std::map<std::string, std::vector<pid_t>> out;
  if (paths.empty()) return out;
  for (const auto& pid : sorted_pid_names())
    for (const auto& path : proc_has_open_files(pid, paths))
      out[path].push_back(static_cast<pid_t>(std::stol(pid)));
  return out;
}

std::vector<PortSocket> sockets_on_ports(const std::vector<uint16_t>& ports) {
  ErrnoGuard guard;
  std::set<uint16_t> wanted(ports.begin(), ports.end());
  std::vector<PortSocket> out;
  for (auto table : kSocketTables) {
    std::string content;
    if (!ProcFs::read_file(PsParser::PROC_PATH + "/net/" + std::string(table), content)) continue;
    const bool tcp = table.substr(0, 3) == "tcp";
    const bool v6 = table.back() == '6';
    std::istringstream in(content);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
      if (state != (tcp ? kTcpListen : kUdpUnconnected)) continue;
      auto colon = local.find(':');
      if (colon == std::string::npos) continue;
      uint16_t port = static_cast<uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
      if (!wanted.count(port)) continue;
      std::string hex = local.substr(0, colon);
      out.push_back(PortSocket{port, std::string(table), v6 ? ipv6_text(hex) : ipv4_text(hex),
                               std::stoull(inode)});
    }
  }
  return out;
}

std::map<uint16_t, std::vector<pid_t>> port_holders(const std::vector<uint16_t>& ports,
                                                    const std::vector<std::string>& exclude_addresses) {
  std::map<uint16_t, std::vector<pid_t>> out;
  std::map<std::string, uint16_t> socket_port;  // "socket:[INODE]" -> port
  std::set<std::string> excluded(exclude_addresses.begin(), exclude_addresses.end());
  for (const auto& s : sockets_on_ports(ports))
    if (s.inode && !excluded.count(s.address))
      socket_port[std::string(kSocketPrefix) + std::to_string(s.inode) + "]"] = s.port;
  if (socket_port.empty()) return out;
  for (const auto& pid : sorted_pid_names()) {
    std::set<uint16_t> held;
    for_each_fd_target(pid, [&](const std::string& target) {
      if (target.compare(0, kSocketPrefix.size(), kSocketPrefix) != 0) return;
      auto it = socket_port.find(target);
      if (it != socket_port.end()) held.insert(it->second);
    });
    for (uint16_t port : held) out[port].push_back(static_cast<pid_t>(std::stol(pid)));
  }
  return out;
}

}  // namespace Zembra::Fuser
