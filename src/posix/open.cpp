#include "posix/open.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "errors/exception.h"
#include "posix/fcntl_constants.h"

namespace Zembra::FileUtils::Open {

int sysopen_with_real_perms(const std::string& path, int flags, std::optional<mode_t> permissions) {
  if (path.empty() || path.find('\0') != std::string::npos) {
    throw Exception::create("InvalidParameter", "The path “[_1]” cannot be opened.", {path}, {{"value", path}});
  }
  if (permissions && *permissions > 07777) {
    std::string v = fmt::format("{:o}", *permissions);
    throw Exception::create("InvalidParameter", "The permissions “[_1]” are not valid.", {v}, {{"value", v}});
  }
  if (!permissions) return ::open(path.c_str(), flags, 0666);
  mode_t perms = *permissions & 0777;
  mode_t old = ::umask(perms ^ 07777);
  int fd = ::open(path.c_str(), flags, perms);
  int err = errno;
  ::umask(old);
  errno = err;
  return fd;
}

int sysopen_with_real_perms(const std::string& path, std::string_view flag_text, std::optional<mode_t> permissions) {
  if (flag_text.empty() || flag_text[0] != kFlagTextLetter) {
    std::string v(flag_text);
    throw Exception::create("InvalidParameter", "The open mode “[_1]” is no text of flag names.", {v},
                            {{"value", v}});
  }
  return sysopen_with_real_perms(path, Fcntl::or_flags_text(flag_text), permissions);
}

}  // namespace Zembra::FileUtils::Open
