/*
 * Writes a buffer in a loop that takes short writes as progress and turns to poll when the
 * descriptor would block. What is left is recomputed from the offset, so errors report the bytes
 * still unwritten.
 */
#include "fileutils/io_flush.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "errors/errno_guard.h"
#include "errors/exception.h"

namespace Zembra::IO::Flush {

namespace {

// False when the wait was interrupted by a signal.
bool wait_until_ready(int fd, std::optional<double> timeout, size_t left) {
  struct pollfd p {fd, POLLOUT, 0};
  int ms = -1;
  // Rounded up so that a tiny wait does not become a busy poll: 0.0004 s gives 1 ms, not 0. Zero
  // or less checks once without blocking, and no timeout leaves -1, which waits without limit.
  if (timeout) ms = *timeout <= 0 ? 0 : static_cast<int>(std::min(std::ceil(*timeout * 1000.0), 2147483647.0));
  int rc = ::poll(&p, 1, ms);
  if (rc < 0) {
    if (errno == EINTR) return false;
    throw Exception::create("IO::SelectError", {{"error", std::to_string(errno)}});
  }
  if (rc == 0)
    throw Exception::create_raw(
        "Timeout", fmt::format("Timed out after {} seconds waiting to write {} more bytes.", *timeout, left),
        {{"timeout", fmt::format("{}", *timeout)}, {"length", std::to_string(left)}});
  return true;
}

}  // namespace

void write_all(int fd, std::optional<double> timeout, std::string_view buffer) {
  ErrnoGuard keep;
  size_t offset = 0;
  while (offset < buffer.size()) {
    ssize_t n;
    do {
      n = ::write(fd, buffer.data() + offset, buffer.size() - offset);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      offset += static_cast<size_t>(n);
      continue;
    }
    size_t left = buffer.size() - offset;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The answer is not needed: ready or interrupted, the next step is to try the write again.
      wait_until_ready(fd, timeout, left);
      continue;
    }
    // A write of zero bytes sets no errno, so it is reported as error 0.
    throw Exception::create("IO::WriteError",
                            {{"error", std::to_string(n < 0 ? errno : 0)}, {"length", std::to_string(left)}});
  }
}

}  // namespace Zembra::IO::Flush
