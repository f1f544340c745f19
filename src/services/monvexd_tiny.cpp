#include "services/monvexd_tiny.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "base/string_func.h"
#include "errors/carp.h"
#include "errors/exception.h"
#include "fileutils/load_file.h"
#include "fileutils/fd.h"
#include "fileutils/write.h"
#include "posix/open.h"

namespace Zembra::Monvexd::Tiny {

std::string _service_suspend_file(const std::string& service) {
  if (service.find('/') != std::string::npos || service.empty() || service == "." || service == "..")
    throw std::invalid_argument("The service name “" + service + "” must not contain “/”.");
  // One file per service whatever letter case the caller typed.
  return service_suspend_dir + "/" + StringFunc::lower(service);
}

// Makes the missing directories above DIR, root's and mode 0755, from the
// top down (on a fresh server the monitor's own directory may not exist
// yet).  Nothing that exists is changed; what is made is checked when the
// suspension directory is opened.
void _create_parents(const std::string& dir) {
  for (auto slash = dir.find('/', 1); slash != std::string::npos; slash = dir.find('/', slash + 1)) {
    if (::mkdir(dir.substr(0, slash).c_str(), 0755) != 0 && errno != EEXIST) return;
  }
}

bool _create_dir_if_needed() {
  struct stat st;
  if (::lstat(service_suspend_dir.c_str(), &st) == 0) return true;
  if (::mkdir(service_suspend_dir.c_str(), 0700) == 0) return true;
  if (errno == ENOENT) {
    _create_parents(service_suspend_dir);
    if (::mkdir(service_suspend_dir.c_str(), 0700) == 0) return true;
  }
  int err = errno;
  Carp::warn("The system failed to create the directory “" + service_suspend_dir + "”: " + errno_text(err));
  return false;
}

int _open_suspend_dir() { return FileUtils::Open::open_owned_directory(service_suspend_dir); }

bool suspend_service(const std::string& service, long delay, std::time_t now) {
  const std::string path = _service_suspend_file(service);
  if (delay <= 0) delay = DEFAULT_SUSPENSION_DELAY;
  if (delay > MAX_SUSPENSION_DELAY) delay = MAX_SUSPENSION_DELAY;
  if (!now) now = std::time(nullptr);
  if (!_create_dir_if_needed()) return false;
  // The file is made relative to the directory, and only in a directory
  // that no other account controls: a link put in its place (to the init
  // directory, say) never has a service's file written over.
  FileUtils::Fd dir(_open_suspend_dir());
  if (!dir) {
    int err = errno;
    Carp::warn("The service “" + service + "” is not suspended in the service monitor: the directory “" +
               service_suspend_dir + "” is not a directory that only root may write (" + errno_text(err) + ").");
    return false;
  }
  try {
    FileUtils::Write::overwrite_at(dir.get(), path.substr(path.rfind('/') + 1),
                                   std::to_string(static_cast<long long>(now) + delay), 0600);
  } catch (const std::exception& e) {
    Carp::warn("The service “" + service + "” is not suspended in the service monitor: " + e.what());
    return false;
  }
  return true;
}

std::optional<int> is_service_suspended(const SuspensionMap& map, const std::string& service) {
  if (map.empty() || service.empty()) return std::nullopt;
  const std::string path = _service_suspend_file(service);
  std::optional<std::string> expiry;
  auto it = map.find(StringFunc::lower(service));
  if (it != map.end() && it->second && !it->second->empty() && *it->second != "0") {
    expiry = it->second;
  } else {
    try {
      expiry = LoadFile::loadfile(path);
    } catch (const Exception&) {
      expiry.reset();
    }
  }
  if (!expiry || expiry->empty() || *expiry == "0") return std::nullopt;
  long long until = 0;
  try {
    until = std::stoll(*expiry);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return static_cast<long long>(std::time(nullptr)) < until ? 1 : 0;
}

std::optional<SuspensionMap> load_service_suspensions() {
  SuspensionMap map;
  DIR* dir = ::opendir(service_suspend_dir.c_str());
  if (dir) {
    while (dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      if (name.empty() || name[0] == '.') continue;
      std::optional<std::string> content;
      try {
        content = LoadFile::loadfile(service_suspend_dir + "/" + name);
      } catch (const Exception&) {
      }
      map[name] = content;
    }
    ::closedir(dir);
  }
  if (map.empty()) return std::nullopt;
  return map;
}

int resume_service(const std::string& service) {
  const std::string path = _service_suspend_file(service);
  FileUtils::Fd dir(_open_suspend_dir());
  if (!dir) return 0;
  return ::unlinkat(dir.get(), path.substr(path.rfind('/') + 1).c_str(), 0) == 0 ? 1 : 0;
}

}  // namespace Zembra::Monvexd::Tiny

namespace Zembra::Monvexd::Tiny::Suspended {

int is_suspended() {
  struct stat st;
  return ::stat(suspend_file.c_str(), &st) == 0 ? 1 : 0;
}

}  // namespace Zembra::Monvexd::Tiny::Suspended
