#include "svcbounce/initd.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "errors/exception.h"
#include "fileutils/filesystem_node_name.h"

namespace Zembra::SvcBounce::Initd {

std::string INIT_D_DIR = "/etc/init.d";

int has_service_via_initd(const std::string& service) {
  if (service.empty()) return 0;
  Validate::FilesystemNodeName::validate_or_die(service);
  std::string path = INIT_D_DIR + "/" + service;
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace Zembra::SvcBounce::Initd

namespace Zembra::SvcBounce {

namespace {
constexpr const char* kProgramDirs[] = {"/bin", "/usr/bin", "/sbin", "/usr/sbin", "/usr/local/bin",
                                        "/usr/local/sbin"};
}

void setuppath() {
  std::string path;
  for (const char* dir : kProgramDirs) {
    struct stat st{};
    if (::stat(dir, &st) != 0) continue;
    if (!path.empty()) path += ':';
    path += dir;
  }
  ::setenv("PATH", path.c_str(), 1);
}

}  // namespace Zembra::SvcBounce
