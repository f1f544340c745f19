/*
 * Classifies a path with a single readlink call, whose error number tells another kind of node
 * from an absent one.
 */
#include "fileutils/link_test.h"

#include <unistd.h>

#include <cerrno>

#include "errors/exception.h"

namespace Zembra::FileUtils::LinkTest {

std::optional<std::string> get_type(const std::string& path) {
  int saved = errno;
  // One byte is enough: readlink cuts a longer target short and still succeeds, and the target
  // itself is not used.
  char buf[1];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  int err = errno;
  errno = saved;
  if (n >= 0) return std::string(kLink);
  if (err == ENOENT) return std::nullopt;
  // readlink gives EINVAL for a node that exists but is no symbolic link.
  if (err == EINVAL) return std::string(kNotLink);
  Exception e = Exception::create_base("The system failed to determine whether “[_1]” is a symbolic link: [_2]",
                                       {path, errno_text(err)});
  e.set("path", path);
  e.set("error", std::to_string(err));
  throw e;
}

}  // namespace Zembra::FileUtils::LinkTest
