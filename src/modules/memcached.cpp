// Zembra::ServiceManager::Services::Memcached: the memcached daemon, as
// Debian ships it (its pid file, port and account), with the custom action
// "stats" that prints the daemon's statistics.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "servicemanager/base.h"

namespace Zembra::ServiceManager::Services {

// The protected overrides give fixed values for a Debian host, while stats() speaks to the running
// daemon itself over loopback TCP.
class Memcached : public Base {
 public:
  static constexpr const char* kClassName = "Zembra::ServiceManager::Services::Memcached";
  static constexpr const char* kAddress = "127.0.0.1";
  static constexpr int kStatsTimeoutMs = 5000;

  std::string class_name() const override { return kClassName; }

  std::map<std::string, CustomAction> custom_actions() override {
    // The cast is unchecked, so this action may be run only on a Memcached object. The lambda
    // captures nothing and works on the service it is handed.
    return {{std::string(kCustomActionPrefix) + "stats", [](Base& b) { static_cast<Memcached&>(b).stats(); }}};
  }

  // Prints the "STAT" lines that the daemon answers to "stats".
  void stats() {
    if (ports().empty()) throw std::runtime_error("memcached has no port.");
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("The system failed to create a socket.");
    // Closes the socket on every way out of stats(), the throws below included.
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Only the first port is asked, so with several ports their order decides which listener
    // answers.
    addr.sin_port = htons(uint16_t(ports().front()));
    ::inet_pton(AF_INET, kAddress, &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("memcached does not answer on port " + std::to_string(ports().front()) + ".");
    const std::string request = "stats\r\n";
    // MSG_NOSIGNAL turns a connection closed by the daemon into an error return instead of a
    // SIGPIPE that would end the process. A partial send counts as a failure too.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
      throw std::runtime_error("The system failed to send the request to memcached.");
    std::string reply;
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    // The reply may arrive in pieces. Searching the whole text gathered so far finds the end mark
    // even when it is split between two reads.
    while (reply.find("END\r\n") == std::string::npos) {
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      // The limit covers the whole reply, not each read. From 10.9 s to 12.1 s the sum is 2000 -
      // 800 = 1200 ms, which leaves 3800.
      long left = kStatsTimeoutMs - ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000);
      pollfd p{fd, POLLIN, 0};
      // With no time left poll is skipped and 0 stands for a timeout; a negative timeout would
      // make poll wait without limit.
      int rc = left > 0 ? ::poll(&p, 1, int(left)) : 0;
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) throw std::runtime_error("memcached did not answer in time.");
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      reply.append(buf, size_t(n));
    }
    std::string out;
    for (size_t at = 0; at < reply.size();) {
      size_t nl = reply.find("\r\n", at);
      if (nl == std::string::npos) break;
      std::string line = reply.substr(at, nl - at);
      at = nl + 2;
      // "STAT pid 42" is printed as "pid 42"; the closing END line has no such prefix and is
      // dropped.
      if (line.rfind("STAT ", 0) == 0) out += line.substr(5) + "\n";
    }
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
  }

 protected:
  std::string _build_service_binary() override { return "/usr/bin/memcached"; }
  std::vector<std::string> _build_service_package() override { return {"memcached"}; }
  std::string _build_pidfile() override { return "/run/memcached/memcached.pid"; }
  std::vector<int> _build_ports() override { return {11211}; }
  std::string _build_processowner() override { return "memcache"; }
  std::string _build_command_line_regex() override { return "memcached"; }
  std::vector<std::string> _build_doomed_rules() override { return {"memcached"}; }
};

}  // namespace Zembra::ServiceManager::Services

ZEMBRA_SERVICE_CLASS(Zembra::ServiceManager::Services::Memcached,
                     Zembra::ServiceManager::Services::Memcached::kClassName)
