// Zembra::Services::Env: the environment in which the restart command runs
// and starts daemons: a cleaned environment with a few fixed values and the
// file-system root as working directory.
#pragma once

#include <string>
#include <vector>

namespace Zembra::Services::Env {

// Names kept besides the environment cleaner's safe list.
extern const std::vector<std::string> kKeptNames;
// HOME of a daemon.
inline constexpr const char* kDaemonHome = "/root";

// Cleans the environment to the safe list and the kept names, deletes TMP
// and TEMP, sets HOME, USER (the superuser), SVCBOUNCE=1 and TZ, and changes
// to the root directory.  Throws std::runtime_error when the working
// directory cannot be changed (the variables stay set).
void setup_env_for_starting_a_daemon();

}  // namespace Zembra::Services::Env
