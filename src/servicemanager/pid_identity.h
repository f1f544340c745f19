// Zembra::ServiceManager::PidIdentity: is the process behind a pid file the
// service's?  A pid file outlives its daemon, and one that an account other
// than root can write names whatever that account likes.  A process is
// taken for the service's only on positive evidence: its executable is the
// service's program, or its command line names the service.  The service's
// name in its command line counts only for a process of the service's
// account or of one that controls the pid file (a backup job, an editor or
// a log reader of root's or of a third account all name the service);
// others need its executable, the service's command-line pattern or its
// stray-process rules.
//
// The rule, for the stop and for the running check alike:
// - a pid file that only root can change, and a process that was already
//   there when it was written: the process wrote it, nothing more is asked;
// - a process that started after the pid file was written (a reused pid,
//   or a touched, restored or stepped file): it needs the evidence;
// - a pid file that another account owns or could replace: the evidence is
//   needed whatever the process's age, and a process of root's needs its
//   executable to be the service's program (a command line is anybody's to
//   choose), and a process of any other account must belong to the pid
//   file's owner or to the service's process owner.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <optional>
#include <string>
#include <vector>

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

// What names the processes of a service.
struct ServiceMarks {
  std::string service;             // found in the command line, any letter case
  std::string pid_exe;             // pattern of the executable
  std::string service_binary;      // path of the service's program
  std::string command_line_regex;  // pattern of the command line
  std::vector<std::string> doomed_rules;  // program names of its processes
  std::string processowner;        // the account its processes run as (name or uid)
};

// The evidence that PROCESS is the service's.
struct Evidence {
  bool executable = false;    // pid_exe or the service's program
  bool command_line = false;  // the pattern or the stray-process rules
  bool named = false;         // the service's name, any letter case
  std::string exe;            // the executable found ("" when unreadable)
  std::string cmdline;        // the command line, words joined by spaces
};
Evidence evidence_of(const ServiceMarks& marks, Proc::PID& process);

// True when PATH, or a directory on the way to it, is owned by an account
// other than root or writable by one (a sticky directory protects only
// root's own entries), so that such an account could rewrite or replace
// the pid file.  A path that cannot be examined counts as such.
bool controlled_by_non_root(const std::string& path);

// Why PROCESS, named by the pid file PIDFILE, must not be taken for the
// service's process; "" when it may.
std::string refusal(const ServiceMarks& marks, Proc::PID& process, const std::string& pidfile);

}  // namespace Zembra::ServiceManager::PidIdentity
