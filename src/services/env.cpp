#include "services/env.h"

#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <stdexcept>

#include "errors/exception.h"
#include "saferun/env.h"

namespace Zembra::Services::Env {

const std::vector<std::string> kKeptNames = {
    // Terminal and locale of the caller.
    "LC_ALL", "LINES", "COLUMNS", "COLORTERM", "HOSTNAME", "TERM", "LANG", "LANGUAGE", "LC_MESSAGES",
    // Read by later steps of the run.
    "SVCBOUNCE_CHECKMODE_HEADER", "ZEMBRA_BASE_INSTALL", "ZEMBRA_RPM_LOCKED_IN_PARENT",
    "ZEMBRA_PHPENGINE"};

namespace {

constexpr const char* kSuperuser = "root";
constexpr const char* kChdirFailure = "The system failed to change into the root folder: ";
constexpr const char* kTimezoneFile = "/etc/timezone";
constexpr const char* kLocaltimeLink = "/etc/localtime";
constexpr const char* kZoneinfoMark = "zoneinfo/";
constexpr const char* kDefaultZone = "UTC";

bool plausible_zone(const std::string& z) {
  if (z.empty() || z.size() > 64 || z[0] == '/' || z.find("..") != std::string::npos) return false;
  for (unsigned char c : z)
    if (!(std::isalnum(c) || c == '/' || c == '_' || c == '-' || c == '+')) return false;
  return true;
}

// The server's time zone as TZ takes it.
std::string calculate_TZ_env() {
  std::ifstream in(kTimezoneFile);
  std::string zone;
  if (in && (in >> zone) && plausible_zone(zone)) return zone;
  char buf[4096];
  ssize_t n = ::readlink(kLocaltimeLink, buf, sizeof buf - 1);
  if (n > 0) {
    std::string target(buf, size_t(n));
    auto at = target.rfind(kZoneinfoMark);
    if (at != std::string::npos) {
      zone = target.substr(at + std::strlen(kZoneinfoMark));
      if (plausible_zone(zone)) return zone;
    }
  }
  return kDefaultZone;
}

}  // namespace

void setup_env_for_starting_a_daemon() {
  Zembra::Env::CleanEnvOptions options;
  options.keep = kKeptNames;
  Zembra::Env::clean_env(options);
  ::unsetenv("TMP");
  ::unsetenv("TEMP");
  ::setenv("HOME", kDaemonHome, 1);
  ::setenv("USER", kSuperuser, 1);
  ::setenv("SVCBOUNCE", "1", 1);
  ::setenv("TZ", calculate_TZ_env().c_str(), 1);
  if (::chdir("/") != 0) throw std::runtime_error(kChdirFailure + errno_text(errno));
}

}  // namespace Zembra::Services::Env
