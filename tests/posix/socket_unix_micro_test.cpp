/*
 * Checks the packing of Unix socket addresses and connecting through them. The first test packs
 * names and unpacks them again, at the length limit and for abstract names, which start with a NUL
 * byte. The second binds a listener to a packed address, connects to it by name, then closes the
 * listener and expects the same connect to fail. It sets up both an abstract name and a socket
 * file under /run.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "errors/exception.h"
#include "posix/socket_unix_micro.h"

namespace Micro = Zembra::Socket::UNIX::Micro;

namespace {

TEST(SocketUnixMicro, PackingAndItsLimit) {
  // Linux gives sun_path 108 bytes, so 107 characters plus the closing NUL just fit.
  std::string longest(107, 'p');
  std::string packed = Micro::micro_sockaddr_un(longest);
  EXPECT_EQ(packed.size(), 2u + 107 + 1);
  // The two leading bytes are the address family, AF_UNIX = 1, in little-endian host order.
  EXPECT_EQ(packed[0], '\x01');
  EXPECT_EQ(packed[1], '\x00');
  EXPECT_EQ(packed.back(), '\0');
  EXPECT_EQ(Micro::unpack_sockaddr_un(packed), longest);
  try {
    Micro::micro_sockaddr_un(std::string(108, 'p'));
    FAIL();
  } catch (const Zembra::Exception& e) {
    std::string msg = e.what();
    EXPECT_NE(msg.find(" 1 bytes too long"), std::string::npos) << msg;
    EXPECT_NE(msg.find("107"), std::string::npos) << msg;
  }
  // An abstract name comes back as it went in, marker included, with no NUL
  // added after it.
  std::string abstract("\0zembra-test", 12);
  // The name is 12 bytes, the NUL marker and 11 characters, so the packed form has 14.
  std::string packed_abstract = Micro::micro_sockaddr_un(abstract);
  EXPECT_EQ(packed_abstract.size(), 2u + abstract.size());
  EXPECT_EQ(Micro::unpack_sockaddr_un(packed_abstract), abstract);
  EXPECT_EQ(Micro::unpack_sockaddr_un(Micro::micro_sockaddr_un("/run/x.sock")), "/run/x.sock");
}

TEST(SocketUnixMicro, Connect) {
  int fd = -1;
  errno = 0;
  EXPECT_FALSE(Micro::connect(fd, "/run/no-such-socket"));
  EXPECT_TRUE(errno == ENOENT || errno == ECONNREFUSED) << errno;
  if (fd >= 0) ::close(fd);

  // A listener with an abstract name and one on the file system.
  for (std::string name : {std::string("\0zembra-micro-test", 18), std::string("/run/zembra-micro.sock")}) {
    // bind fails with EADDRINUSE if a socket file is left from an earlier run; an abstract name
    // leaves no file behind.
    if (name[0] == '/') ::unlink(name.c_str());
    int srv = ::socket(AF_UNIX, SOCK_STREAM, 0);
    std::string addr = Micro::micro_sockaddr_un(name);
    ASSERT_EQ(::bind(srv, reinterpret_cast<const sockaddr*>(addr.data()), static_cast<socklen_t>(addr.size())), 0);
    ASSERT_EQ(::listen(srv, 1), 0);
    fd = -1;
    // The kernel completes the connection from the listen backlog, so one thread can connect first
    // and accept afterwards.
    EXPECT_TRUE(Micro::connect(fd, name));
    int peer = ::accept(srv, nullptr, nullptr);
    EXPECT_GE(peer, 0);
    ::close(peer);
    ::close(fd);
    ::close(srv);
    // Nobody listens any more.
    fd = -1;
    errno = 0;
    // Closing the listener does not remove its socket file, so the path still exists here and is
    // unlinked only at the end of the round.
    EXPECT_FALSE(Micro::connect(fd, name));
    EXPECT_TRUE(errno == ENOENT || errno == ECONNREFUSED) << errno;
    if (fd >= 0) ::close(fd);
    if (name[0] == '/') ::unlink(name.c_str());
  }
}

}  // namespace
