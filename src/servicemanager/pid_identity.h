// Zembra::ServiceManager::PidIdentity: is the process behind a pid file
// still the one that wrote it?  A pid file outlives its daemon; once the
// pid is handed to a newer process, that process started after the pid
// file was written and must not be signalled in the service's name.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <optional>

#include "proc/pid.h"

namespace Zembra::ServiceManager::PidIdentity {

// Whole-second modification times round down, and the start time of a
// process is known to a clock tick: a process that started up to this many
// seconds after the pid file's time still counts as its writer.
inline constexpr double kStartSlackSeconds = 2;

// The modification time of PATH (whole seconds), or nullopt.
std::optional<time_t> pidfile_mtime(const std::string& path);

// True when the process of HANDLE started more than the slack after
// PIDFILE_MTIME: the pid has been reused.
bool started_after(const Proc::PID& handle, time_t pidfile_mtime);

}  // namespace Zembra::ServiceManager::PidIdentity
