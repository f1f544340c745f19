// Zembra::Services::Env: the environment in which the restart command runs
// and starts daemons: a cleaned environment with a few fixed values and the
// file-system root as working directory.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace Zembra::Services::Env {

// Names kept besides the environment cleaner's safe list.
extern const std::vector<std::string> kKeptNames;
// HOME of a daemon.
inline constexpr const char* kDaemonHome = "/root";

// The server's own environment file (KEY=VALUE lines, as the login
// sessions get them).
extern std::string SERVER_ENVIRONMENT_FILE;

// Cleans the environment to the safe list and the kept names, deletes the
// caller's TMP, TEMP, TMPDIR, SHELL and LOGNAME, sets TMPDIR only to the
// server's own (server_temp_dir), sets HOME, USER (the superuser),
// SVCBOUNCE=1 and TZ, and changes to the root directory.  Throws
// std::runtime_error when the working directory cannot be changed (the
// variables stay set).
void setup_env_for_starting_a_daemon();

// TMPDIR as the server's environment file sets it (the last setting; an
// absolute path), or nothing; a file that is not a regular file of root's
// that only root may write counts as none.
std::optional<std::string> server_temp_dir();

}  // namespace Zembra::Services::Env
