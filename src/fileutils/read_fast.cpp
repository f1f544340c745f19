#include "fileutils/read_fast.h"

#include <unistd.h>

#include <cerrno>

#include "errors/errno_guard.h"
#include "errors/exception.h"

namespace Zembra::LoadFile::ReadFast {

namespace {

// Appends up to `length` bytes read from `fd` at `at` in `buffer`; the
// buffer ends after the bytes read.
size_t read_into(int fd, std::string& buffer, size_t at, size_t length) {
  if (buffer.size() < at) buffer.resize(at, '\0');
  buffer.resize(at + length);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data() + at, length);
    if (n >= 0) {
      buffer.resize(at + static_cast<size_t>(n));
      return static_cast<size_t>(n);
    }
    if (errno == EINTR) continue;
    int err = errno;
    buffer.resize(at);
    throw Exception::create("IO::ReadError", {{"error", std::to_string(err)}});
  }
}

}  // namespace

size_t read_fast(int fd, std::string& buffer, size_t length, std::optional<size_t> offset) {
  ErrnoGuard keep;
  return read_into(fd, buffer, offset.value_or(0), length);
}

void read_all_fast(int fd, std::string& buffer) {
  ErrnoGuard keep;
  while (read_into(fd, buffer, buffer.size(), kChunkSize) > 0) {
  }
}

}  // namespace Zembra::LoadFile::ReadFast
