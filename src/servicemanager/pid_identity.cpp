#include "servicemanager/pid_identity.h"

#include <sys/stat.h>

namespace Zembra::ServiceManager::PidIdentity {

std::optional<time_t> pidfile_mtime(const std::string& path) {
  struct stat st{};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mtime;
}

bool started_after(const Proc::PID& handle, time_t mtime) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const double wall = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  const double started = wall - handle.elapsed_time();
  return started > static_cast<double>(mtime) + kStartSlackSeconds;
}

}  // namespace Zembra::ServiceManager::PidIdentity
