// Zembra::ServiceManager::ManagerInterface: the interface of the init-system
// managers (systemd units; init scripts and direct launch).  Each answers
// start, stop and reload for the service object it is given; the optional
// operations answer "offered" first and are called only when offered.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "servicemanager/restart_library.h"

namespace Zembra::ServiceManager {

class Base;

struct IsUpOptions {
  std::string via;  // a method word of the running check, or empty
};

class ManagerInterface {
 public:
  virtual ~ManagerInterface() = default;

  // Full class name ("Zembra::ServiceManager::Manager::Systemd").
  virtual std::string class_name() const = 0;

  // The name by which the manager knows the service (unit base name or
  // service name).
  virtual const std::string& service() const = 0;
  // True when the command was started by systemd for this service.
  virtual bool this_process_was_executed_by_systemd() const { return false; }

  virtual bool start(Base& service) = 0;
  virtual bool stop(Base& service) = 0;
  virtual bool reload(Base& service) = 0;

  // The manager's own restart (the init-script manager offers one).
  virtual bool offers_restart() const { return false; }
  virtual bool restart(Base& service);

  // Called before every start try but the first (the systemd manager).
  virtual bool offers_restart_attempt() const { return false; }
  virtual void restart_attempt(Base& service, int attempt);

  // The status text of the service (the systemd manager).
  virtual bool offers_status_helper() const { return false; }
  virtual std::string status_helper(Base& service);

  // The unit property record read when the manager was chosen, or nullptr
  // when the manager has none.
  virtual const UnitRecord* service_via_systemd() const { return nullptr; }

  // Whether a service that shows no running process is down for good:
  // nothing on its way up either.  nullopt: the manager knows no more than
  // the status text (the init-script manager); the systemd manager reads
  // the unit's state and its pending job, so that a unit that is starting
  // or waits for its automatic restart is stopped all the same.
  virtual std::optional<bool> is_down(Base& service) { return std::nullopt; }

  // Whether a start could give the service a second daemon: what is_down
  // answers, less what the identity test has already refused to take for
  // the service's process.  A stop leaves such a process alone and fails;
  // a start takes the pid file that names it for stale.
  virtual std::optional<bool> is_down_for_start(Base& service) { return is_down(service); }

  // Why a start of the service cannot succeed now (the systemd manager: a
  // unit that is masked or no longer loads), or "" when nothing speaks
  // against it.  Restart asks before it stops a running service.
  virtual std::string cannot_start(Base& service) { return ""; }

  // Whether anything can see the service running: a service that nothing
  // can see (no pid file, no process rules or pattern, no status action of
  // its own) is treated as one whose status cannot be checked, so that its
  // actions are judged by the manager's commands alone.
  virtual bool can_see_running(Base& service) { return true; }
  // What the manager sees of a service that the running check found not
  // running: a status text, or "" when it sees nothing either.
  virtual std::string extra_status_text(Base& service) { return ""; }
  // Whether STATUS_TEXT says only that the manager cannot tell whether the
  // service runs: the service may run, but nothing is seen running.
  virtual bool status_tells_nothing(const std::string& status_text) { return false; }
  // Whether a start through this manager needs the service object's settle
  // check (the process seen first still there a moment later); the systemd
  // manager settles its starts itself.
  virtual bool start_needs_settle() const { return false; }

  // A check of the manager's own, given the status text.
  virtual bool offers_check() const { return false; }
  virtual bool check(Base& service, const std::string& status_text);

  // An up-test of the manager's own.
  virtual bool offers_is_up() const { return false; }
  virtual bool is_up(Base& service, const IsUpOptions& options);
};

}  // namespace Zembra::ServiceManager
