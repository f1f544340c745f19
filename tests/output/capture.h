// An in-memory file that an output object writes to, read back as text.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <string>

namespace Zembra::Test {

class Capture {
 public:
  Capture() : fd_(::memfd_create("output-capture", MFD_CLOEXEC)) {}
  ~Capture() { ::close(fd_); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  int fd() const { return fd_; }
  // Everything written so far; the file is emptied.
  std::string take() {
    std::string out;
    char buf[4096];
    ::lseek(fd_, 0, SEEK_SET);
    ssize_t n;
    while ((n = ::read(fd_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::ftruncate(fd_, 0);
    ::lseek(fd_, 0, SEEK_SET);
    return out;
  }

 private:
  int fd_;
};

}  // namespace Zembra::Test
