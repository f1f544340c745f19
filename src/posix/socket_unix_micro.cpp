#include "posix/socket_unix_micro.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "errors/carp.h"
#include "errors/exception.h"

namespace Zembra::Socket::UNIX::Micro {

namespace {
constexpr const char* kSocketWarning = "Failed to create a UNIX socket: ";
}  // namespace

std::string micro_sockaddr_un(std::string_view path) {
  if (path.size() > MAX_PATH_LENGTH) {
    throw Exception::create(
        "InvalidParameter",
        "The socket path “[_1]” is [_2] bytes too long (the maximum is [_3]).",
        {std::string(path), std::to_string(path.size() - MAX_PATH_LENGTH),
         std::to_string(MAX_PATH_LENGTH)},
        {{"name", "path"}, {"value", std::string(path)},
         {"maxlength", std::to_string(MAX_PATH_LENGTH)}});
  }
  std::string out;
  out += static_cast<char>(AF_UNIX_VALUE & 0xff);
  out += static_cast<char>((AF_UNIX_VALUE >> 8) & 0xff);
  out.append(path);
  if (path.empty() || path[0] != kAbstractMarker) out += '\0';
  return out;
}

std::string unpack_sockaddr_un(std::string_view address) {
  if (address.size() <= 2) return {};
  std::string_view rest = address.substr(2);
  if (rest[0] == kAbstractMarker) return std::string(rest);
  return std::string(rest.substr(0, rest.find('\0')));
}

bool connect(int& fd, std::string_view path) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
  std::string addr = micro_sockaddr_un(path);
  fd = ::socket(AF_UNIX_VALUE, SOCK_STREAM_VALUE | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int err = errno;
    Carp::warn(std::string(kSocketWarning) + errno_text(err));
    errno = err;
    return false;
  }
  return ::connect(fd, reinterpret_cast<const sockaddr*>(addr.data()),
                   static_cast<socklen_t>(addr.size())) == 0;
}

}  // namespace Zembra::Socket::UNIX::Micro
