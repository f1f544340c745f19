#include "servicemanager/neighbours.h"

#include "proc/ps_parser.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include "errors/exception.h"

#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

namespace N = Zembra::ServiceManager::Neighbours;

TEST(PackageVersion, AnswersFromThePackageManager) {
  EXPECT_TRUE(N::get_package_version("memcached").has_value());
  EXPECT_EQ(N::get_package_version("zembra-no-such-package"), std::nullopt);
  EXPECT_THROW(N::get_package_version("-memcached"), Zembra::Exception);
}

bool listening(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// A child that listens on 127.0.0.1:PORT.
pid_t listener(int port, bool ignore_term) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (ignore_term) ::signal(SIGTERM, SIG_IGN);
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 1) != 0) {
      ::_exit(3);
    }
    for (;;) ::pause();
  }
  for (int i = 0; i < 400 && !listening(port); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pid;
}

bool gone(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == pid || ::kill(pid, 0) != 0; }

TEST(PortHolders, Ended) {
  pid_t saved = Zembra::PsParser::RESERVED_PIDS;
  Zembra::PsParser::RESERVED_PIDS = 2;  // the small pids of the throwaway root
  pid_t a = listener(18081, false);
  // An excluded address keeps its holder.
  N::kill_apps_on_ports({18081}, false, {"127.0.0.1"});
  EXPECT_FALSE(gone(a));
  N::kill_apps_on_ports({18081}, false, {});
  EXPECT_TRUE(gone(a));

  pid_t stubborn = listener(18083, true);
  N::kill_apps_on_ports({18083}, false, {});
  EXPECT_TRUE(gone(stubborn));
  Zembra::PsParser::RESERVED_PIDS = saved;
}

TEST(Priorities, ResetsTheIoPriorityAndLiftsLimits) {
  EXPECT_TRUE(N::ionice_reset());
  N::unset_rlimits();
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &lim), 0);
  EXPECT_EQ(lim.rlim_cur, RLIM_INFINITY);
}

}  // namespace
