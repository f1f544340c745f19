// Zembra::NSCD::Check: does the name-service cache daemon run?  The answer
// is kept for CACHE_TTL seconds.
#pragma once

#include <string>

namespace Zembra::NSCD {

namespace Constants {
// The daemon's UNIX socket.
inline std::string NSCD_SOCKET = "/var/run/nscd/socket";
}  // namespace Constants

namespace Check {
inline constexpr long CACHE_TTL = 600;
// 1 when the daemon's socket accepts a connection, else 0.
int nscd_is_running();
// Forgets the kept answer (tests).
void _reset();
// Connection attempts made so far (tests).
int _connect_count();
}  // namespace Check

}  // namespace Zembra::NSCD
