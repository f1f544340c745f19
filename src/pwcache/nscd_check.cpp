#include "pwcache/nscd_check.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "posix/socket_unix_micro.h"

namespace Zembra::NSCD::Check {

namespace {
bool checked = false;
time_t last_check = 0;
int answer = 0;
int attempts = 0;
}  // namespace

int nscd_is_running() {
  time_t now = ::time(nullptr);
  if (checked && last_check + CACHE_TTL > now) return answer;
  int saved = errno;
  checked = true;
  last_check = now;
  ++attempts;
  int fd = -1;
  answer = Socket::UNIX::Micro::connect(fd, Constants::NSCD_SOCKET) ? 1 : 0;
  if (fd >= 0) ::close(fd);
  errno = saved;
  return answer;
}

void _reset() {
  checked = false;
  last_check = 0;
  answer = 0;
}

int _connect_count() { return attempts; }

}  // namespace Zembra::NSCD::Check
