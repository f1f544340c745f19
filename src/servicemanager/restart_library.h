// Zembra::ServiceManager::RestartLibrary: what the service object asks of
// the restart library above it (option parsing, output selection, PATH,
// the run lock, the systemd and running-check queries).  The restart
// library implements it and installs one instance in RunContext; tests may
// install their own.
//
// Operations that an implementation does not offer keep their default,
// which throws std::logic_error naming the operation.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "output/output.h"

namespace Zembra::ServiceManager {

// The unit property record: property name to value text.
using UnitRecord = std::map<std::string, std::string>;

// The six results of the option parser, in its order.
struct ParsedOptions {
  int restart = 1;                               // 1 restart, -1 stop, -2 reload, 0 none
  bool check = false;
  bool status = false;
  int verbose = 0;                               // 0 quiet, 1 progress, 2 debug
  std::optional<std::string> restart_attempts;   // as given
  std::optional<bool> graceful;
  friend bool operator==(const ParsedOptions&, const ParsedOptions&) = default;
};

// The per-service run lock as the service object holds it.
class RunLock {
 public:
  virtual ~RunLock() = default;
  // Drops the lock in the process that took it; harmless when repeated.
  // Returns 1.
  virtual int release() = 0;
};

// Arguments of the running check.
struct CheckServiceOptions {
  std::string service;
  std::string pid;
  std::optional<std::string> check_method;
  std::string user;
  std::string pidfile;
  std::optional<bool> ignore_systemd;
  std::string command_line_regex;
  // What else names the service's processes: the pid-file step takes a
  // process for the service's only on this evidence (PidIdentity).
  std::string pid_exe;
  std::string service_binary;
  std::vector<std::string> doomed_rules;
};

class RestartLibrary {
 public:
  virtual ~RestartLibrary() = default;

  // Reads RunContext::argv(), leaves the unparsed words in it.
  virtual ParsedOptions parseargv();
  virtual std::shared_ptr<Output> get_formatted_output_object(
      const std::vector<std::string>& words);
  // Rebuilds PATH from the fixed program directories.
  virtual void setuppath();
  // Takes the run lock of `name`, waiting for it; throws on failure.
  virtual std::shared_ptr<RunLock> new_lock(const std::string& name);
  // The unit's property record when systemd knows `unit`, else nullopt.
  virtual std::optional<UnitRecord> has_service_via_systemd(const std::string& unit);
  // The status text of the running check; empty when not running.
  virtual std::string check_service(const CheckServiceOptions& options);
  // The unit's main pid, or nullopt.
  virtual std::optional<std::string> get_pid_via_systemd(const std::string& unit);
  // The pids of the unit's control group.
  virtual std::vector<std::string> get_pids_via_systemd(const std::string& unit);
  // The unit's present state, read afresh: the properties LoadState,
  // ActiveState, SubState, Job, MainPID, KillMode, ControlGroup, NRestarts,
  // ExecMainPID, ExecStop and TimeoutStopUSec.
  virtual UnitRecord get_unit_state_via_systemd(const std::string& unit);
  // Kills the stray processes that the rules name; 1 when all ended.
  virtual int doomedprocess(const std::vector<std::string>& rules, bool verbose);
  // The same, sparing processes of other owners than ALLOWED_OWNERS (user
  // names or uids; empty: any owner).
  virtual int doomedprocess_of_owners(const std::vector<std::string>& rules, bool verbose,
                                      const std::vector<std::string>& allowed_owners);
  // The pids of the processes that the rules name and that are still
  // there (of ALLOWED_OWNERS only, when given), this process and its
  // ancestors left out: what doomedprocess_of_owners would have to kill.
  virtual std::vector<pid_t> doomed_survivors(const std::vector<std::string>& rules,
                                              const std::vector<std::string>& allowed_owners);
  // The service's init script, "" when none.
  virtual std::string getinitfile(const std::string& service);
  // Runs CMD (program first) for SERVICE with its output in the service's
  // startup log (emptied first when WIPE), in a new session, waiting for
  // its end when WAIT.  The pid of the launch, nullopt when nothing was
  // run; SafeRun::last_child_status() then holds the run's wait status.
  virtual std::optional<pid_t> logged_startup(const std::string& service, bool wipe,
                                              const std::vector<std::string>& cmd, bool wait);
};

}  // namespace Zembra::ServiceManager
