// Zembra::ServiceManager::Manager::Systemd: the init-system manager of a
// service that runs as a systemd unit.  It starts (by restarting), stops and
// reloads the unit with systemctl, kills stray processes before a retry of
// the start, and builds the status text from the unit's processes.
//
// Every unit name is the manager's `service` plus ".service" (unless it
// already ends so) and stands behind "--" on the command line.  A systemctl
// that is ended by a signal (its time-out included) has failed.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proc/pid.h"
#include "servicemanager/manager_interface.h"

namespace Zembra::ServiceManager::Manager {

class Systemd : public ::Zembra::ServiceManager::ManagerInterface {
 public:
  static constexpr const char* kClassName = "Zembra::ServiceManager::Manager::Systemd";
  static constexpr std::string_view kUnitSuffix = ".service";
  static constexpr std::string_view kUnitSeparator = ".";
  static constexpr std::string_view kDefaultUnitType = "service";
  // Type of a unit whose running state its active state alone shows.
  static constexpr std::string_view kTypeActiveOnly = "oneshot";
  static constexpr std::string_view kStateActive = "active";
  // The states of a unit of which nothing runs.
  static constexpr std::string_view kStateInactive = "inactive";
  static constexpr std::string_view kStateFailed = "failed";
  // Kill modes that leave processes of the unit behind by design (sessions
  // that outlive a restart of their daemon, for instance).
  static constexpr std::string_view kKillModeProcess = "process";
  static constexpr std::string_view kKillModeNone = "none";
  // Where the unit's ControlGroup path lies.
  static inline std::string gl_cgroup_root = "/sys/fs/cgroup";
  // The method word of the running check for a pid that systemd named.
  static constexpr std::string_view kMethodSystemd = "systemd";

  // Path of systemctl, shared with the systemd queries of the restart library.
  static std::string gl_systemctl_binary;
  // systemctl words shared with the restart library's queries.
  static constexpr std::string_view kStopCommand = "stop";
  static constexpr std::string_view kRestartCommand = "restart";
  static constexpr std::string_view kEndOfOptions = "--";
  // systemctl never waits for a password prompt of ours, and starts no
  // password agent that would hold its output open after it has ended.
  static constexpr std::string_view kNoAskPassword = "--no-ask-password";
  // SERVICE + separator + TYPE, the suffix not doubled.
  static std::string unit_name(std::string_view service, std::string_view type = kDefaultUnitType);

  // SERVICE: the unit base name; RECORD: the unit's properties read when the
  // manager was chosen.  Fails (std::runtime_error naming the service) when
  // the parent of this run is init, or SERVICE is empty.
  Systemd(std::string service, UnitRecord record, bool executed_by_systemd = false);

  std::string class_name() const override { return kClassName; }
  const std::string& service() const override { return service_; }
  bool this_process_was_executed_by_systemd() const override { return executed_by_systemd_; }
  const UnitRecord* service_via_systemd() const override { return &record_; }

  bool start(Base& srv) override;
  bool stop(Base& srv) override;
  bool stop(Base& srv, std::string_view type);
  bool reload(Base& srv) override;

  bool offers_restart_attempt() const override { return true; }
  void restart_attempt(Base& srv, int attempt) override;

  bool offers_status_helper() const override { return true; }
  std::string status_helper(Base& srv) override;

  // Down for good, by the same test as a stop's own success check: the
  // unit is inactive or failed, no job is pending, its last main process is
  // gone and, unless its kill mode keeps processes by design, nothing is
  // left in its control group.
  std::optional<bool> is_down(Base& srv) override;

  // A unit that is masked or does not load cannot be started.
  std::string cannot_start(Base& srv) override;

  // Seconds of a time span as systemctl shows one ("1min 30s", "500ms",
  // "2s"); nullopt for "infinity" and for what it cannot read.
  static std::optional<double> _timespan_seconds(std::string_view text);
  // The longest wait for the main process of a KillMode=none unit whose
  // stop time-out is infinite or unreadable (systemd's default time-out).
  static inline double gl_stop_wait_cap = 90;

  bool is_active(Base& srv);
  // True when `systemctl is-active` says the unit of NAME is active.
  static bool _systemctl_is_active(const std::string& name);

  // The pids of a control group (ControlGroup property) and its children.
  static std::vector<pid_t> _control_group_pids(const std::string& control_group);

 private:
  // Why the unit in state NOW is not down ("" when it is), given its
  // pinned main process (pid and start time), if any.
  std::string _left_running(const UnitRecord& now, const Proc::PID* main);
  std::string service_;
  UnitRecord record_;
  bool executed_by_systemd_ = false;
  // Set by every successful start: the next active-state question re-checks
  // the unit however it was when the manager was chosen, so that a unit
  // whose new process dies at once is not taken for running.
  bool settle_pending_ = false;
  // The main pid before the latest start: a main pid that is still this
  // one is no new process.
  std::string main_pid_before_start_;
};

}  // namespace Zembra::ServiceManager::Manager
