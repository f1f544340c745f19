#include "servicemanager/systemd.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "data/time_hires.h"
#include "saferun/object.h"
#include "servicemanager/base.h"
#include "servicemanager/run_context.h"

namespace Zembra::ServiceManager::Manager {

std::string Systemd::gl_systemctl_binary = "/usr/bin/systemctl";

namespace {

constexpr std::string_view kReloadCommand = "reload";
constexpr std::string_view kIsActiveCommand = "is-active";
constexpr std::string_view kIsActiveOption = "--quiet";
// Re-checks of the active state when it differs from the remembered one.
constexpr int kActiveRechecks = 2;
constexpr double kActiveRecheckDelay = 1.0;

// Collects the merged output of systemctl's two streams.
class TextSink : public SafeRun::Sink {
 public:
  void write(std::string_view data) override { text.append(data); }
  std::string text;
};

struct Ended {
  bool ok = false;                 // exited with code 0
  std::optional<int> exit_code;    // unset when ok; unset too after a signal
  std::string autopsy;
  std::string output;
};

Ended run_systemctl(std::vector<std::string> args, bool capture_merged) {
  TextSink sink;
  SafeRun::Options opt;
  opt.program = Systemd::gl_systemctl_binary;
  opt.args = std::move(args);
  if (capture_merged) {
    opt.stdout_ = &sink;
    opt.stderr_ = &sink;
  }
  SafeRun::Object run(std::move(opt));
  Ended e;
  auto status = run.CHILD_ERROR();
  // Only a systemctl that ran and exited with 0 has succeeded; one that did
  // not start, failed or was ended by a signal (its time-out too) has not.
  e.ok = run.child_pid().has_value() && status.has_value() && *status == 0;
  if (!e.ok && !run.signal_code().value_or(0)) e.exit_code = run.error_code();
  e.autopsy = run.autopsy().value_or("");
  e.output = std::move(sink.text);
  return e;
}

std::string ended_text(const Ended& e) {
  return e.exit_code ? fmt::format("exit code {}", *e.exit_code) : e.autopsy;
}

std::string record_value(const UnitRecord* record, const char* key) {
  if (!record) return "";
  auto it = record->find(key);
  return it == record->end() ? std::string() : it->second;
}

}  // namespace

std::string Systemd::unit_name(std::string_view service, std::string_view type) {
  std::string suffix = std::string(kUnitSeparator) + std::string(type);
  if (service.size() > suffix.size() && service.ends_with(suffix)) return std::string(service);
  return std::string(service) + suffix;
}

Systemd::Systemd(std::string service, UnitRecord record, bool executed_by_systemd)
    : service_(std::move(service)), record_(std::move(record)),
      executed_by_systemd_(executed_by_systemd) {
  if (service_.empty()) {
    throw std::runtime_error("Missing required arguments: service");
  }
  if (RunContext::parent_pid() == 1) {
    throw std::runtime_error(fmt::format(
        "The systemd manager cannot control “{}” in a run started by init.", service_));
  }
}

bool Systemd::start(Base& srv) {
  std::string unit = unit_name(service_);
  Ended e = run_systemctl({std::string(kRestartCommand), std::string(kNoAskPassword),
                           std::string(kEndOfOptions), unit},
                          true);
  if (!e.ok) {
    srv.info(fmt::format("systemd failed to start “{}”: {}: {}", service_, e.autopsy, e.output));
  } else if (srv.is_debug_enabled()) {
    srv.info(fmt::format("systemd started “{}”.", service_));
  }
  return e.ok;
}

bool Systemd::stop(Base& srv) { return stop(srv, kDefaultUnitType); }

bool Systemd::stop(Base& srv, std::string_view type) {
  Ended e = run_systemctl({std::string(kStopCommand), std::string(kNoAskPassword),
                           std::string(kEndOfOptions), unit_name(service_, type)},
                          false);
  if (!e.ok) {
    srv.debug(fmt::format("systemd failed to stop “{}” ({}): {}", service_, type, ended_text(e)));
  } else {
    srv.debug(fmt::format("systemd stopped “{}” ({}).", service_, type));
  }
  return e.ok;
}

bool Systemd::reload(Base& srv) {
  Ended e = run_systemctl({std::string(kReloadCommand), std::string(kNoAskPassword),
                           std::string(kEndOfOptions), unit_name(service_)},
                          false);
  if (!e.ok) {
    srv.debug(fmt::format("systemd failed to reload “{}”: {}", service_, ended_text(e)));
  } else {
    srv.debug(fmt::format("systemd reloaded “{}”.", service_));
  }
  return e.ok;
}

void Systemd::restart_attempt(Base& srv, int attempt) {
  if (attempt != 1 || srv.doomed_rules().empty()) return;
  srv.debug(fmt::format("Killing stray processes of “{}” before the next try.", srv.service()));
  RunContext::restart_library().doomedprocess(srv.doomed_rules(), srv.verbose() != 0);
}

std::string Systemd::status_helper(Base& srv) {
  const std::string& pidfile = srv.pidfile();
  std::string type = record_value(&record_, "Type");
  RestartLibrary& lib = RunContext::restart_library();
  CheckServiceOptions base_opts;
  base_opts.service = srv.service_name();
  base_opts.user = srv.processowner();
  if (!type.empty() && type == kTypeActiveOnly) {
    base_opts.pidfile = pidfile;
    return lib.check_service(base_opts);
  }
  if (!is_active(srv)) return "";
  base_opts.check_method = std::string(kMethodSystemd);
  if (srv.has_single_pid()) {
    auto pid = lib.get_pid_via_systemd(service_);
    if (pid && !pid->empty() && *pid != "0") {
      CheckServiceOptions o = base_opts;
      o.pid = *pid;
      return lib.check_service(o);
    }
  }
  std::string text;
  for (const auto& pid : lib.get_pids_via_systemd(service_)) {
    CheckServiceOptions o = base_opts;
    o.pid = pid;
    text += lib.check_service(o);
  }
  return text;
}

bool Systemd::_systemctl_is_active(const std::string& name) {
  Ended e = run_systemctl({std::string(kIsActiveCommand), std::string(kIsActiveOption),
                           std::string(kEndOfOptions), unit_name(name)},
                          false);
  return e.ok;
}

bool Systemd::is_active(Base& srv) {
  bool remembered = record_value(&record_, "ActiveState") == kStateActive;
  bool live = _systemctl_is_active(service_);
  if (live != remembered) {
    for (int i = 0; i < kActiveRechecks; ++i) {
      TimeHiRes::sleep(kActiveRecheckDelay);
      live = _systemctl_is_active(service_);
      if (!live) {
        srv.debug(fmt::format("The unit of “{}” is not active on a second look.", service_));
        break;
      }
    }
  }
  srv.debug(live ? fmt::format("The unit of “{}” is active.", service_)
                 : fmt::format("The unit of “{}” is not active.", service_));
  return live;
}

}  // namespace Zembra::ServiceManager::Manager
