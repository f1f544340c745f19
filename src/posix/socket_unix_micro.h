// Zembra::Socket::UNIX::Micro: a stream socket connected to a UNIX-domain
// socket path, and the packing of UNIX-domain socket addresses, without a
// socket library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Zembra::Socket::UNIX::Micro {

inline constexpr uint16_t AF_UNIX_VALUE = 1;
inline constexpr int SOCK_STREAM_VALUE = 1;
// The longest path: one byte less than the 108-byte path field.
inline constexpr size_t MAX_PATH_LENGTH = 107;
// The first byte of an abstract name.
inline constexpr char kAbstractMarker = '\0';

// Creates a stream socket into `fd` (closed first when open) and connects it
// to `path`.  True on success; on failure errno tells why.  A socket that
// cannot be created is warned about and the connect fails.
bool connect(int& fd, std::string_view path);

// The packed address (family, little-endian, then the path with its NUL, or
// an abstract name's bytes exactly).  A path longer than MAX_PATH_LENGTH
// raises the invalid-parameter exception naming it and the excess.
std::string micro_sockaddr_un(std::string_view path);
// The path or abstract name of a packed address.
std::string unpack_sockaddr_un(std::string_view address);

}  // namespace Zembra::Socket::UNIX::Micro
