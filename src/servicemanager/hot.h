// Zembra::ServiceManager::Hot: the service class of services that restart
// gracefully on SIGUSR1 and write their pid file anew when done.  The
// graceful restart signals the pid-file process and counts as done once
// the pid file's modification time has changed; an inotify watch on the
// pid file cuts each wait of the poll short.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "servicemanager/base.h"

namespace Zembra::ServiceManager {

class Hot : public Base {
 public:
  static constexpr const char* kClassName = "Zembra::ServiceManager::Hot";
  std::string class_name() const override { return kClassName; }

  // Polls of the pid file after the signal, and the longest wait of one.
  static constexpr int kGracefulPolls = 600;
  static constexpr double kGracefulPollSeconds = 0.025;
  // The mark of one poll at verbosity 1 (the mark of the start and stop
  // waits).
  static constexpr const char* kProgressMark = ".";
  // Inotify flags of the watch on the pid file.
  static inline const std::vector<std::string> kWatchFlags = {"MODIFY", "ATTRIB", "DELETE_SELF"};

  // Whether the graceful restart may be used (default 1).
  int is_graceful_restart_enabled();
  void set_is_graceful_restart_enabled(int v) { graceful_enabled_ = v; }

  bool offers_restart_gracefully() const override { return true; }
  // true when the service wrote its pid file anew after SIGUSR1.
  std::optional<bool> restart_gracefully() override;

  // The first line of the pid file without its line end; nullopt when the
  // file cannot be read or is empty.
  virtual std::optional<std::string> _read_pid_from_pidfile();
  // True when SIGUSR1 reached the process PID.
  virtual bool _send_usr1(pid_t pid);

 protected:
  Hot() = default;
  friend class Base;
  virtual int _build_is_graceful_restart_enabled() { return 1; }

 private:
  std::optional<int> graceful_enabled_;
};

}  // namespace Zembra::ServiceManager
