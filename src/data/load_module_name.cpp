#include "data/load_module_name.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "data/load_module_utils.h"
#include "errors/carp.h"
#include "errors/exception.h"

namespace Zembra::LoadModule::Name {

std::vector<std::string> get_module_names_from_directory(const std::string& directory) {
  struct stat st {};
  if (::lstat(directory.c_str(), &st) != 0) return {};
  const int saved_errno = errno;
  errno = 0;
  DIR* d = ::opendir(directory.c_str());
  if (!d) {
    const int err = errno;
    errno = saved_errno;
    throw Zembra::Exception::create("IO::DirectoryOpenError", {{"path", directory}, {"error", std::to_string(err)}});
  }
  const std::string_view suffix = Utils::kModuleSuffix;
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n.size() > suffix.size() && n.ends_with(suffix)) names.emplace_back(n.substr(0, n.size() - suffix.size()));
  }
  if (errno != 0) {
    const int err = errno;
    ::closedir(d);
    errno = saved_errno;
    throw Zembra::Exception::create("IO::DirectoryReadError", {{"path", directory}, {"error", std::to_string(err)}});
  }
  if (::closedir(d) != 0)
    Zembra::Carp::warn(fmt::format("Failed to close the directory “{}”: {}", directory, errno_text(errno)));
  errno = saved_errno;
  return names;
}

}  // namespace Zembra::LoadModule::Name
