// Zembra::FileUtils::Fd: one owned file descriptor, closed when the owner goes.
#pragma once

#include <utility>

namespace Zembra::FileUtils {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (errno is kept) and holds `fd` instead.
  void reset(int fd = -1);
  // Closes the descriptor; answers the error of close(2), 0 on success.
  int close();

 private:
  int fd_ = -1;
};

}  // namespace Zembra::FileUtils
