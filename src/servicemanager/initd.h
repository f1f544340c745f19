// Zembra::ServiceManager::Manager::Initd: the init-system manager of a
// service without a systemd unit.  Start, restart, reload and stop become
// one command line each (the panel's own daemon with the argument list of
// the action, or the service's init script with an action word), run to
// its end in a new session with its output in the service's startup log
// and judged by its exit status.  Stop then makes sure that the process of
// the pid file is gone (termination signal, bounded wait), falls back to
// the service's stray-process rules and kills whatever holds its ports.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "proc/pid.h"
#include "servicemanager/manager_interface.h"

namespace Zembra::ServiceManager::Manager {

class Initd : public ::Zembra::ServiceManager::ManagerInterface {
 public:
  static constexpr const char* kClassName = "Zembra::ServiceManager::Manager::Initd";
  // Action words of the init scripts.
  static constexpr const char* kStartWord = "start";
  static constexpr const char* kRestartWord = "restart";
  static constexpr const char* kStopWord = "stop";
  static constexpr const char* kReloadWord = "reload";
  static constexpr const char* kStatusWord = "status";
  // How much of an init script is read to find its status action.
  static constexpr size_t kScriptReadLimit = 1 << 20;
  // How long stop waits for the pid-file process after the signal, and how
  // often it looks.
  static constexpr double kStopWaitSeconds = 30;
  static constexpr double kStopPollSeconds = 0.2;

  struct Options {
    std::string service;
    std::optional<std::string> init_script;  // unset: looked up on first read
    bool this_process_was_executed_by_systemd = false;
    bool wipe_startup_log = true;
  };

  explicit Initd(Options options);
  Initd(std::string service, bool this_process_was_executed_by_systemd);

  std::string class_name() const override { return kClassName; }

  // ----- attributes -----
  const std::string& service() const override { return service_; }
  void set_service(std::string v) { service_ = std::move(v); }
  // The service's init script; "" when none (looked up once).
  const std::string& init_script();
  void set_init_script(std::string v) { init_script_ = std::move(v); }
  bool this_process_was_executed_by_systemd() const override { return by_systemd_; }
  void set_this_process_was_executed_by_systemd(bool v) { by_systemd_ = v; }
  bool wipe_startup_log() const { return wipe_startup_log_; }
  void set_wipe_startup_log(bool v) { wipe_startup_log_ = v; }

  // ----- actions -----
  bool start(Base& srv) override;
  bool offers_restart() const override { return true; }
  bool restart(Base& srv) override;
  bool reload(Base& srv) override;
  // True when the service is down afterwards: asked again, it is seen down
  // (the pid-file process that was signalled and the processes that the
  // stray-process rules name gone, the running check and the script's
  // status action finding nothing); for a service that nothing can see,
  // when its stop command succeeded.  An unreadable pid file or
  // executable link is thrown as std::runtime_error naming the service and
  // the pid file.
  bool stop(Base& srv) override;

  // ----- what the manager sees of the service -----
  // A pid file, stray-process rules, a command-line pattern or an init
  // script with a status action.
  bool can_see_running(Base& srv) override;
  // When the running check found nothing: the processes that the
  // stray-process rules name, else the init script's status action when
  // it says that the service runs, or a text that says that it cannot
  // tell (then the service's actions are judged by their commands, as for
  // a service that nothing can see); "" when it says that the service is
  // stopped, or nothing sees it.
  std::string extra_status_text(Base& srv) override;
  bool status_tells_nothing(const std::string& status_text) override { return _is_cannot_tell(status_text); }
  // Not down while the pid file names a live process that the running
  // check did not take for the service's: the stop must deal with it.
  std::optional<bool> is_down(Base& srv) override;
  // The init-script manager knows nothing beyond the running check: a live
  // process behind the pid file that the check did not take for the
  // service's is no daemon of the service for a start.
  std::optional<bool> is_down_for_start(Base&) override { return std::nullopt; }
  bool start_needs_settle() const override { return true; }

  // The init script's answer to its status action.
  enum class ScriptStatus {
    kNone,     // no script, or a script without a status action
    kRunning,  // exit code 0
    kStopped,  // exit codes 1 to 3: not running
    kUnknown,  // anything else (4: unknown; a failed run)
  };
  ScriptStatus _script_status(Base& srv);
  // Whether the init script offers a status action: a case label of the
  // script names it (a pattern at the start of a line, before its closing
  // parenthesis), or the script runs through the system's generic
  // init-script helper.
  bool _script_offers_status(Base& srv);
  static bool _script_text_offers_status(const std::string& text);
  // How long the status action may take.  A status action that ran out of
  // time once is not run again in this run: its answer stays unknown.
  static inline double SCRIPT_STATUS_TIMEOUT = 30;
  // Method words of the status texts of extra_status_text.
  static constexpr const char* kMethodRules = "rules";
  static constexpr const char* kMethodInitScript = "init script";
  static constexpr const char* kMethodUnknown = "init script cannot tell";
  // Whether STATUS_TEXT is the text of a script that cannot tell.
  static bool _is_cannot_tell(const std::string& status_text);

  // The outcome of one command line: ran (the launch returned a pid) and
  // its wait status.
  struct Run {
    bool ran = false;
    int status = 0;
  };
  Run _run(Base& srv, bool wipe, const std::vector<std::string>& cmd);

  // The executable link target of PID without its deleted-file marker;
  // nullopt with errno set when the link cannot be read.
  static std::optional<std::string> _pid_executable(pid_t pid);
  static std::string _strip_deleted_marker(const std::string& target);

 private:
  // What stop did to the process named by the service's pid file.
  enum class PidStep {
    kNoProcess,  // no pid file, no pid in it, or no process for it
    kEnded,      // signalled and seen to end
    kSurvived,   // signalled, still there when the wait ran out
    kSkipped,    // a live process that is not the service's: not signalled
  };
  // After a reload that exited 0: the service still runs, and with it
  // BEFORE, its pid-file process from before the reload, or, once that has
  // ended, the live process that its pid file names now and that passes the
  // identity test; else a message and false.
  bool _lived_through_reload(Base& srv, const std::optional<Proc::PID>& before);
  // What one stop did, phase by phase.
  struct StopRecord {
    bool command_ok = false;  // the stop command ran and exited 0
    PidStep pid_step = PidStep::kNoProcess;
    std::optional<Proc::PID> pid_process;  // the pid-file process that was signalled
    int successes = 0;                     // phases that applied and worked
    bool handled() const { return pid_step == PidStep::kEnded; }
  };
  // The phases of stop, in their order.
  // The shutdown command of an own daemon, else the script's stop: true
  // when it ran and exited 0.
  bool _run_stop_command(Base& srv);
  // PROCESS receives the pid-file process when it was signalled.
  PidStep _stop_pidfile_process(Base& srv, std::optional<Proc::PID>& process);
  // The stray-process rules, when the pid-file process did not end: true
  // when they found processes and all of them ended.
  bool _end_rule_processes(Base& srv, bool first_success);
  // Whether the service is down after the phases of DONE: seen down where
  // something can see it, else judged by the stop command.
  bool _seen_down_after_stop(Base& srv, const StopRecord& done);
  // For a service whose state nothing tells: the stop command's answer
  // (or the end of the pid-file process); WHY_BLIND is said when neither.
  static bool _judged_by_command(Base& srv, const StopRecord& done, const std::string& why_blind);
  // The first identity that the service names (its executable, its
  // command-line pattern, its owner) and the process lacks; "" when it
  // has all of them.
  static std::string _identity_mismatch(Base& srv, Proc::PID& process);

  std::string service_;
  std::optional<std::string> init_script_;
  bool by_systemd_ = false;
  bool wipe_startup_log_ = true;
  std::optional<bool> offers_status_;
  bool status_hung_ = false;
};

}  // namespace Zembra::ServiceManager::Manager
