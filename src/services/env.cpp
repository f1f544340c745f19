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
#include "os/timezones.h"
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
  // TZ is the server's zone; when that cannot be worked out, the caller's TZ
  // (it is on the safe list) must not reach the daemons either: without TZ
  // they follow the system's local-time file.
  if (auto tz = ::Zembra::Timezones::calculate_TZ_env(); tz && !tz->empty())
    ::setenv("TZ", tz->c_str(), 1);
  else
    ::unsetenv("TZ");
  if (::chdir("/") != 0) throw std::runtime_error(kChdirFailure + errno_text(errno));
}

}  // namespace Zembra::Services::Env
