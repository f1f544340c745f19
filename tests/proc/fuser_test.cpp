/*
 * Checks which processes hold given files or ports, and the killing of port holders. The file
 * tests start shells that open a file and then exec sleep, wait until the holder is visible, and
 * compare the reported pids. The port test opens sockets itself and forks a child that shares
 * them, so two holders are expected for each port. The killer must then end the child and spare
 * the caller.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "proc/app_port.h"
#include "proc/fuser.h"
#include "proc/proc_fixtures.h"

using ProcTest::Procs;

namespace {

// Puts the expected pids in the order the results use, that of their decimal text: 1000 comes
// before 999.
std::vector<pid_t> sorted_as_text(std::vector<pid_t> v) {
  std::sort(v.begin(), v.end(), [](pid_t a, pid_t b) { return std::to_string(a) < std::to_string(b); });
  return v;
}

TEST(Fuser, HoldersOfFilesByTheKernelsPath) {
  const std::string held = "/tmp/fuser-held", free_file = "/tmp/fuser-free";
  std::ofstream(held) << "x";
  std::ofstream(free_file) << "y";
  ::unlink("/tmp/fuser-link");
  ASSERT_EQ(::symlink(held.c_str(), "/tmp/fuser-link"), 0);
  Procs procs;
  // One holder through two descriptors, one through one.
  pid_t two = procs.shell("exec 3<" + held + " 4<" + held + "; exec sleep 1000");
  pid_t one = procs.shell("exec 5<" + held + "; exec sleep 1000");
  for (pid_t p : {two, one})
    ASSERT_TRUE(ProcTest::wait_until([&] {
      // Waits for both conditions: the descriptor is open, and the process is in state S, asleep.
      return Zembra::Fuser::proc_has_open_files(std::to_string(p), {held}).size() == 1 &&
             ProcTest::state_of(p) == 'S';
    }));

  // The doubled slash and the link name the same file as `held`, but the paths are compared as
  // text with the one the kernel reports, so they do not match.
  auto map = Zembra::Fuser::check({held, free_file, "/tmp//fuser-held", "/tmp/fuser-link"});
  ASSERT_EQ(map.size(), 1u);  // the other forms of the path are never found
  EXPECT_EQ(map[held], sorted_as_text({two, one}));
  EXPECT_TRUE(Zembra::Fuser::check({}).empty());
  EXPECT_EQ(Zembra::Fuser::proc_has_open_files(std::to_string(two), {free_file, held}),
            std::vector<std::string>{held});
  EXPECT_TRUE(Zembra::Fuser::proc_has_open_files("999999", {held}).empty());
  EXPECT_TRUE(Zembra::Fuser::proc_has_open_files("../self", {held}).empty());
  auto running = Zembra::Fuser::running_processes();
  EXPECT_NE(std::find(running.begin(), running.end(), std::to_string(::getpid())), running.end());
}

TEST(Fuser, OtherUsersDescriptorsAreSkippedSilently) {
  const std::string held = "/tmp/fuser-root";
  std::ofstream(held) << "x";
  Procs procs;
  pid_t holder = procs.shell("exec 3<" + held + "; exec sleep 1000");
  // Makes sure the holder can be found with the test's own rights first; otherwise the empty
  // answer expected in the child would prove nothing.
  ASSERT_TRUE(ProcTest::wait_until([&] { return !Zembra::Fuser::check({held}).empty(); }));
  pid_t child = ::fork();
  if (child == 0) {
    // The group goes first: once the user ID is dropped, the process may no longer change its
    // group. Exit code 99 separates a failed drop from a wrong answer, which is 1.
    if (::setresgid(65534, 65534, 65534) || ::setresuid(65534, 65534, 65534)) ::_exit(99);
    ::_exit(Zembra::Fuser::check({held}).empty() ? 0 : 1);
  }
  int status = ProcTest::reap(child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  (void)holder;
}

// Returns -1 if bind or listen fails. SOCK_CLOEXEC closes the socket on exec but not on fork, so a
// forked child that execs nothing keeps it.
int listen_on(int type, const char* addr, uint16_t port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, addr, &sa.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  if (type == SOCK_STREAM && ::listen(fd, 4) != 0) return -1;
  return fd;
}

TEST(PortHolders, ListeningAndBoundSocketsAndTheirKill) {
  int tcp = listen_on(SOCK_STREAM, "127.0.0.1", 18081);
  int udp = listen_on(SOCK_DGRAM, "0.0.0.0", 18082);
  ASSERT_GE(tcp, 0);
  ASSERT_GE(udp, 0);
  // A child that keeps both sockets (they are inherited across fork).
  pid_t child = ::fork();
  if (child == 0) {
    // The child must never fall through into the rest of the test; it stays here until a signal
    // ends it.
    for (;;) ::pause();
  }
  auto holders = Zembra::Fuser::port_holders({18081, 18082, 18083});
  EXPECT_EQ(holders[18081], sorted_as_text({::getpid(), child}));
  EXPECT_EQ(holders[18082], sorted_as_text({::getpid(), child}));
  // Uses count() because operator[] would add an empty entry for the port.
  EXPECT_EQ(holders.count(18083), 0u);
  // The second argument leaves out sockets bound to that address, and the TCP socket is the only
  // one on 18081.
  EXPECT_EQ(Zembra::Fuser::port_holders({18081}, {"127.0.0.1"}).count(18081), 0u);
  auto sockets = Zembra::Fuser::sockets_on_ports({18081});
  ASSERT_EQ(sockets.size(), 1u);
  EXPECT_EQ(sockets[0].address, "127.0.0.1");
  EXPECT_EQ(sockets[0].protocol, "tcp");

  // The killer ends the child and spares this process.
  EXPECT_EQ(Zembra::Kill::AppPort::kill_apps_on_ports({18081}, false), 1);
  // The child belongs to this process, so after its death it stays a zombie until the reap below.
  // State Z therefore counts as ended.
  EXPECT_FALSE(ProcTest::exists(child) && ProcTest::state_of(child) != 'Z');
  ProcTest::reap(child, 1);
  EXPECT_EQ(Zembra::Fuser::port_holders({18081})[18081], std::vector<pid_t>{::getpid()});
  ::close(tcp);
  ::close(udp);
  EXPECT_TRUE(Zembra::Fuser::port_holders({18081, 18082}).empty());
}

}  // namespace
