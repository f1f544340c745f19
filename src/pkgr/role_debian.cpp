/*
 * Starts from the base environment and overwrites two entries, so the Debian values win.
 */
#include "pkgr/role_debian.h"

namespace Zembra::Binaries::Role {

std::map<std::string, std::string> Debian::_setup_envs() const {
  auto env = Cmd::_setup_envs();
  env["DEBIAN_FRONTEND"] = kDebianFrontend;
  env["DEBIAN_PRIORITY"] = kDebianPriority;
  return env;
}

}  // namespace Zembra::Binaries::Role
