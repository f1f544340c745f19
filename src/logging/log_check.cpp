#include "logging/log_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "errors/errno_guard.h"
#include "errors/exception.h"
#include "posix/open.h"

namespace Zembra::LogCheck {

namespace {
// The probe lives only for the length of the check.
constexpr mode_t kProbePermissions = 0600;

std::string program() { return program_invocation_name ? program_invocation_name : ""; }
}  // namespace

void logcheck() {
  ErrnoGuard keep;
  struct stat st {};
  if (::stat(log_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  throw Exception::create_base_raw(
      fmt::format("{}: The log directory “{}” does not exist. Create the directory “{}” and try again.", program(),
                  log_dir, log_dir));
}

void logcheck_writable() {
  logcheck();
  ErrnoGuard keep;
  std::string probe = log_dir + "/" + std::string(kProbeName);
  int err = 0;
  // Never blocks on a FIFO nor writes to a device planted at the probe's
  // name, never follows a link there: only a regular file is a probe.  Its
  // owner does not matter, as it is removed right after.
  int fd = -1;
  try {
    fd = FileUtils::Open::open_regular_file(probe, O_WRONLY | O_CREAT | O_TRUNC, kProbePermissions, false);
    if (fd < 0) err = errno;
  } catch (const Exception&) {
    err = EINVAL;  // a directory name that no path can hold
  }
  if (fd >= 0) {
    ssize_t n = ::write(fd, kProbeText.data(), kProbeText.size());
    if (n != static_cast<ssize_t>(kProbeText.size())) err = n < 0 ? errno : EIO;
    if (::close(fd) != 0 && err == 0) err = errno;
  }
  // Removes the probe, or a link that stood in its place; never a target.
  ::unlink(probe.c_str());
  if (err != 0) {
    throw Exception::create_base_raw(fmt::format("{}: The system cannot write to the log directory “{}”: {}",
                                                 program(), log_dir, errno_text(err)));
  }
}

}  // namespace Zembra::LogCheck
