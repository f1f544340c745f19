#include "servicemanager/neighbours.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "data/time_hires.h"
#include "errors/exception.h"
#include "proc/ps_parser.h"
#include "servertype/profile_roles.h"
#include "servicemanager/pid_file.h"
#include "services/monvexd_tiny.h"

namespace Zembra::ServiceManager::Neighbours {

std::string gl_log_dir = "/var/log/zembra";
std::string gl_dpkg_status_file = "/var/lib/dpkg/status";

std::function<int(const std::string&)> is_service_allowed = default_is_service_allowed;
std::function<bool(const std::string&, int)> suspend_service = default_suspend_service;
std::function<std::optional<std::string>(const std::string&)> get_package_version =
    default_get_package_version;
std::function<void()> logcheck = default_logcheck;
std::function<void()> unset_rlimits = default_unset_rlimits;
std::function<bool()> ionice_reset = default_ionice_reset;
std::function<void(const std::vector<int>&, bool, const std::vector<std::string>&)>
    kill_apps_on_ports = default_kill_apps_on_ports;

namespace {

constexpr std::string_view kProcRoot = "/proc";
constexpr std::string_view kTcpListen = "0A";
// Seconds a port holder gets to end after TERM, and again after KILL.
constexpr double kPortHolderWait = 5.0;
constexpr double kPortHolderPoll = 0.05;
// I/O priority: best-effort class, the kernel's default level.
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassBestEffort = 2;
constexpr int kIoprioDefaultLevel = 4;
constexpr int kIoprioWhoProcess = 1;

std::string program_name() {
  std::ifstream in("/proc/self/comm");
  std::string name;
  std::getline(in, name);
  return name.empty() ? "svcbounce" : name;
}

// The local address of a /proc/net line as text ("127.0.0.1", "::").
std::string decode_address(const std::string& hex) {
  unsigned char bytes[16] = {};
  size_t n = hex.size() / 2;
  if (n != 4 && n != 16) return "";
  for (size_t i = 0; i < n; ++i) {
    bytes[i] = static_cast<unsigned char>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  }
  // The kernel prints each 32-bit word in host (little-endian) order.
  unsigned char fixed[16];
  for (size_t w = 0; w < n / 4; ++w) {
    for (int b = 0; b < 4; ++b) fixed[w * 4 + b] = bytes[w * 4 + 3 - b];
  }
  char out[INET6_ADDRSTRLEN] = {};
  if (!::inet_ntop(n == 4 ? AF_INET : AF_INET6, fixed, out, sizeof out)) return "";
  return out;
}

std::set<unsigned long> socket_inodes(const std::vector<int>& ports,
                                      const std::vector<std::string>& exclude_ips) {
  std::set<unsigned long> inodes;
  for (const char* table : {"tcp", "tcp6", "udp", "udp6"}) {
    bool tcp = table[0] == 't';
    std::ifstream in(std::string(kProcRoot) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout;
      unsigned long inode = 0;
      if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
            inode)) {
        continue;
      }
      if (tcp && state != kTcpListen) continue;
      auto colon = local.find(':');
      if (colon == std::string::npos || inode == 0) continue;
      int port = static_cast<int>(std::stoul(local.substr(colon + 1), nullptr, 16));
      if (std::find(ports.begin(), ports.end(), port) == ports.end()) continue;
      std::string addr = decode_address(local.substr(0, colon));
      if (std::find(exclude_ips.begin(), exclude_ips.end(), addr) != exclude_ips.end()) continue;
      inodes.insert(inode);
    }
  }
  return inodes;
}

bool same_process(pid_t pid, unsigned long long start_time) {
  auto rec = PsParser::get_pid_info(pid);
  if (!rec || rec->start_time != start_time) return false;
  if (rec->state_code == 'Z') {
    ::waitpid(pid, nullptr, WNOHANG);
    return false;
  }
  return true;
}

}  // namespace

int default_is_service_allowed(const std::string& service) {
  return Server::Type::Profile::Roles::is_service_allowed(service);
}

bool default_suspend_service(const std::string& service, int delay) {
  return Monvexd::Tiny::suspend_service(service, delay);
}

std::optional<std::string> default_get_package_version(const std::string& package) {
  std::ifstream in(gl_dpkg_status_file);
  std::string line, name, status, version;
  auto finish = [&]() -> std::optional<std::string> {
    if (name == package && status.ends_with(" installed") && !version.empty()) return version;
    return std::nullopt;
  };
  while (std::getline(in, line)) {
    if (line.empty()) {
      if (auto v = finish()) return v;
      name.clear();
      status.clear();
      version.clear();
    } else if (line.starts_with("Package: ")) {
      name = line.substr(9);
    } else if (line.starts_with("Status: ")) {
      status = line.substr(8);
    } else if (line.starts_with("Version: ")) {
      version = line.substr(9);
    }
  }
  return finish();
}

void default_logcheck() {
  struct stat st{};
  if (::stat(gl_log_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw std::runtime_error(
        fmt::format("{}: the log directory “{}” is missing.", program_name(), gl_log_dir));
  }
}

void default_unset_rlimits() {
  for (int res : {RLIMIT_CPU, RLIMIT_FSIZE, RLIMIT_DATA, RLIMIT_AS, RLIMIT_RSS, RLIMIT_NPROC,
                  RLIMIT_MEMLOCK, RLIMIT_NOFILE}) {
    rlimit lim{};
    if (::getrlimit(res, &lim) != 0) continue;
    if (res == RLIMIT_NOFILE) {
      lim.rlim_cur = lim.rlim_max;
    } else {
      if (::geteuid() == 0) lim.rlim_max = RLIM_INFINITY;
      lim.rlim_cur = lim.rlim_max;
    }
    ::setrlimit(res, &lim);
  }
}

bool default_ionice_reset() {
  int value = (kIoprioClassBestEffort << kIoprioClassShift) | kIoprioDefaultLevel;
  return ::syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, value) == 0;
}

std::vector<int> port_holders(const std::vector<int>& ports,
                              const std::vector<std::string>& exclude_ips) {
  std::vector<int> pids;
  if (ports.empty()) return pids;
  auto inodes = socket_inodes(ports, exclude_ips);
  if (inodes.empty()) return pids;
  DIR* proc = ::opendir(std::string(kProcRoot).c_str());
  if (!proc) return pids;
  while (dirent* ent = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(ent->d_name, &end, 10);
    if (pid <= 0 || *end) continue;
    std::string fd_dir = std::string(kProcRoot) + "/" + ent->d_name + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (!fds) continue;
    while (dirent* fd = ::readdir(fds)) {
      char target[64] = {};
      std::string link = fd_dir + "/" + fd->d_name;
      ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      unsigned long inode = 0;
      if (std::sscanf(target, "socket:[%lu]", &inode) == 1 && inodes.count(inode)) {
        pids.push_back(static_cast<int>(pid));
        break;
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return pids;
}

void default_kill_apps_on_ports(const std::vector<int>& ports, bool verbose,
                                const std::vector<std::string>& exclude_ips) {
  auto lineage = PidFile::get_pid_lineage();
  struct Victim {
    pid_t pid;
    unsigned long long start_time;
  };
  std::vector<Victim> left;
  for (int pid : port_holders(ports, exclude_ips)) {
    if (pid == 1 || std::find(lineage.begin(), lineage.end(), pid) != lineage.end()) continue;
    auto rec = PsParser::get_pid_info(pid);
    if (!rec) continue;
    if (verbose) fmt::print("Ending process {} ({}), which holds a port of the service.\n", pid,
                            rec->command);
    if (::kill(pid, SIGTERM) == 0) left.push_back({pid, rec->start_time});
  }
  for (int signo : {SIGTERM, SIGKILL}) {
    if (signo == SIGKILL) {
      for (const auto& v : left) {
        if (same_process(v.pid, v.start_time)) ::kill(v.pid, SIGKILL);
      }
    }
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
      std::erase_if(left, [](const Victim& v) { return !same_process(v.pid, v.start_time); });
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      double elapsed = static_cast<double>(now.tv_sec - start.tv_sec) +
                       static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
      if (left.empty() || elapsed >= kPortHolderWait) break;
      TimeHiRes::sleep(kPortHolderPoll);
    }
    if (left.empty()) break;
  }
}

}  // namespace Zembra::ServiceManager::Neighbours
