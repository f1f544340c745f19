#include "servicemanager/systemd.h"

#include <dirent.h>
#include <time.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "data/time_hires.h"
#include "proc/proc_fs.h"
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
// Polls for the main process of a KillMode=none unit after its stop.
constexpr double kStopPollInterval = 0.1;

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
  // Output that nobody reads is read and dropped (the time-out still holds).
  SafeRun::DiscardSink discard;
  SafeRun::Options opt;
  opt.program = Systemd::gl_systemctl_binary;
  opt.args = std::move(args);
  opt.stdout_ = capture_merged ? static_cast<SafeRun::Sink*>(&sink) : &discard;
  opt.stderr_ = opt.stdout_;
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

bool is_nonzero_pid(const std::string& text) {
  return text.size() <= 10 && Proc::ProcFs::is_pid_name(text) && text.find_first_not_of('0') != std::string::npos;
}

// True when process PID lies in CONTROL_GROUP or below it.
bool in_control_group(const std::string& pid, const std::string& control_group) {
  if (control_group.empty() || control_group.front() != '/') return false;
  std::ifstream in("/proc/" + pid + "/cgroup");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("0::")) continue;
    std::string path = line.substr(3);
    return path == control_group || path.starts_with(control_group + "/");
  }
  return false;
}

// The pinned main process of a unit record, when one runs: systemd's main
// pid, or, once systemd has let go of it (a unit that is down while its
// processes are kept), the pid of its last main process while that is
// still one of the unit's own.
std::optional<Proc::PID> pin_main_process(const UnitRecord& record) {
  std::string pid = record_value(&record, "MainPID");
  bool own = is_nonzero_pid(pid);
  if (!own) {
    pid = record_value(&record, "ExecMainPID");
    if (!is_nonzero_pid(pid)) return std::nullopt;
  }
  try {
    Proc::PID pinned(pid);
    if (!own && !in_control_group(pid, record_value(&record, "ControlGroup"))) return std::nullopt;
    return pinned;
  } catch (const std::exception&) {
    return std::nullopt;  // gone already
  }
}

// True when PID names a running process (not one that has ended and waits
// to be reaped).
bool live_process(const std::string& pid) {
  if (!is_nonzero_pid(pid)) return false;
  try {
    Proc::PID process(pid);
    return process.is_running() && process.state() != 'Z';
  } catch (const std::exception&) {
    return false;
  }
}

double monotonic_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool is_down_state(const UnitRecord& record) {
  std::string state = record_value(&record, "ActiveState");
  return state == Systemd::kStateInactive || state == Systemd::kStateFailed;
}

// A pending job: systemctl shows the job's number, or nothing (or 0) when
// there is none.
bool job_pending(const UnitRecord& record) {
  std::string job = record_value(&record, "Job");
  return !job.empty() && job.find_first_not_of('0') != std::string::npos;
}

void collect_cgroup_pids(const std::string& dir, std::vector<pid_t>& out, int depth) {
  std::ifstream procs(dir + "/cgroup.procs");
  for (long pid = 0; procs >> pid;) {
    if (pid > 0) out.push_back(static_cast<pid_t>(pid));
  }
  // Sub-groups (delegated units make their own); bounded, symlinks aside.
  if (depth >= 16) return;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* de = ::readdir(d)) {
    if (de->d_type != DT_DIR || de->d_name[0] == '.') continue;
    collect_cgroup_pids(dir + "/" + de->d_name, out, depth + 1);
  }
  ::closedir(d);
}

std::string join_pids(const std::vector<pid_t>& pids) {
  std::string text;
  for (pid_t p : pids) {
    if (!text.empty()) text += ", ";
    text += std::to_string(p);
  }
  return text;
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
  // The main process before the start: after it, only another one counts.
  main_pid_before_start_.clear();
  {
    UnitRecord before = RunContext::restart_library().get_unit_state_via_systemd(service_);
    std::string pid = record_value(&before, "MainPID");
    if (is_nonzero_pid(pid)) main_pid_before_start_ = pid;
  }
  Ended e = run_systemctl({std::string(kRestartCommand), std::string(kNoAskPassword),
                           std::string(kEndOfOptions), unit},
                          true);
  if (!e.ok) {
    srv.info(fmt::format("systemd failed to start “{}”: {}: {}", service_, e.autopsy, e.output));
  } else if (srv.is_debug_enabled()) {
    srv.info(fmt::format("systemd started “{}”.", service_));
  }
  // Every start, whatever the unit's state when the manager was chosen,
  // gets the settle check of a unit that was down.
  if (e.ok) settle_pending_ = true;
  return e.ok;
}

bool Systemd::stop(Base& srv) { return stop(srv, kDefaultUnitType); }

bool Systemd::stop(Base& srv, std::string_view type) {
  RestartLibrary& lib = RunContext::restart_library();
  const bool own_unit = type == kDefaultUnitType;
  std::optional<Proc::PID> main_before;
  if (own_unit) main_before = pin_main_process(lib.get_unit_state_via_systemd(service_));
  Ended e = run_systemctl({std::string(kStopCommand), std::string(kNoAskPassword),
                           std::string(kEndOfOptions), unit_name(service_, type)},
                          false);
  if (!e.ok) {
    srv.debug(fmt::format("systemd failed to stop “{}” ({}): {}", service_, type, ended_text(e)));
    return false;
  }
  srv.debug(fmt::format("systemd stopped “{}” ({}).", service_, type));
  if (!own_unit) return true;
  UnitRecord now = lib.get_unit_state_via_systemd(service_);
  // With KillMode=none systemd signals nothing and waits for nothing: an
  // ExecStop that asks the daemon to end is done before the daemon is.
  // Its main process gets the unit's stop time-out to end.
  if (main_before && main_before->is_running() && is_down_state(now) &&
      record_value(&now, "KillMode") == kKillModeNone && !record_value(&now, "ExecStop").empty()) {
    double limit = _timespan_seconds(record_value(&now, "TimeoutStopUSec")).value_or(gl_stop_wait_cap);
    srv.debug(fmt::format("Waiting up to {} s for the main process {} of “{}” to end.", limit,
                          main_before->pid(), service_));
    const double until = monotonic_now() + limit;
    while (main_before->is_running() && monotonic_now() < until) TimeHiRes::sleep(kStopPollInterval);
    now = lib.get_unit_state_via_systemd(service_);
  }
  // systemctl's answer is not enough: the unit must be down, its main
  // process gone and nothing of it left running.
  std::string left = _left_running(now, main_before ? &*main_before : nullptr);
  if (!left.empty()) {
    srv.info(fmt::format("“{}” is not down after the stop: {}.", service_, left));
    return false;
  }
  return true;
}

std::string Systemd::_left_running(const UnitRecord& now, const Proc::PID* main) {
  if (now.empty()) return "systemd does not tell the unit's state";
  std::string state = record_value(&now, "ActiveState");
  if (!is_down_state(now)) {
    return fmt::format("the unit is {} ({})", state, record_value(&now, "SubState"));
  }
  if (job_pending(now)) return fmt::format("job {} of the unit is pending", record_value(&now, "Job"));
  if (main && main->is_running()) {
    return fmt::format("its main process {} still runs", main->pid());
  }
  std::string main_now = record_value(&now, "MainPID");
  if (is_nonzero_pid(main_now)) return fmt::format("its main process {} still runs", main_now);
  std::string kill_mode = record_value(&now, "KillMode");
  if (kill_mode == kKillModeProcess || kill_mode == kKillModeNone) return "";
  std::vector<pid_t> left = _control_group_pids(record_value(&now, "ControlGroup"));
  if (!left.empty()) return fmt::format("its processes {} still run", join_pids(left));
  return "";
}

std::vector<pid_t> Systemd::_control_group_pids(const std::string& control_group) {
  std::vector<pid_t> pids;
  // Only a path below the root of the hierarchy, never the root itself.
  if (control_group.empty() || control_group.front() != '/' || control_group == "/" ||
      control_group.find("/..") != std::string::npos) {
    return pids;
  }
  collect_cgroup_pids(gl_cgroup_root + control_group, pids, 0);
  return pids;
}

std::optional<bool> Systemd::is_down(Base& srv) {
  UnitRecord now = RunContext::restart_library().get_unit_state_via_systemd(service_);
  // No answer: the status text alone decides, as before.
  if (now.empty()) return std::nullopt;
  std::optional<Proc::PID> main = pin_main_process(now);
  std::string left = _left_running(now, main ? &*main : nullptr);
  if (!left.empty()) {
    srv.debug(fmt::format("The unit of “{}” shows no running service but is not down: {}.", service_, left));
  }
  return left.empty();
}

std::string Systemd::cannot_start(Base& srv) {
  UnitRecord now = RunContext::restart_library().get_unit_state_via_systemd(service_);
  std::string load = record_value(&now, "LoadState");
  if (load == "masked") return "its unit is masked";
  if (load == "not-found" || load == "bad-setting" || load == "error") {
    return fmt::format("its unit does not load: {}", load);
  }
  srv.debug(fmt::format("The unit of “{}” can be started ({}).", service_, load.empty() ? "no answer" : load));
  return "";
}

std::optional<double> Systemd::_timespan_seconds(std::string_view text) {
  // The units of systemd's time spans, longest name first where one name
  // begins another.
  static const std::pair<std::string_view, double> kUnits[] = {
      {"month", 2629800}, {"min", 60}, {"ms", 1e-3}, {"us", 1e-6}, {"y", 31557600},
      {"w", 604800},      {"d", 86400}, {"h", 3600},  {"s", 1}};
  double total = 0;
  bool any = false;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == '.')) ++i;
    if (i == start) return std::nullopt;  // "infinity", or no number
    std::string number(text.substr(start, i - start));
    if (number.front() == '.' || number.back() == '.' ||
        number.find('.') != number.rfind('.')) {
      return std::nullopt;
    }
    size_t end = text.find(' ', i);
    std::string_view unit = text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    double factor = 0;
    if (unit.empty()) {
      factor = 1;  // a bare number counts in seconds
    } else {
      for (const auto& [name, seconds] : kUnits) {
        if (unit == name) factor = seconds;
      }
      if (factor == 0) return std::nullopt;
    }
    total += std::stod(number) * factor;
    any = true;
    i += unit.size();
  }
  if (!any) return std::nullopt;
  return total;
}

bool Systemd::reload(Base& srv) {
  RestartLibrary& lib = RunContext::restart_library();
  UnitRecord before = lib.get_unit_state_via_systemd(service_);
  Ended e = run_systemctl({std::string(kReloadCommand), std::string(kNoAskPassword),
                           std::string(kEndOfOptions), unit_name(service_)},
                          false);
  if (!e.ok) {
    srv.debug(fmt::format("systemd failed to reload “{}”: {}", service_, ended_text(e)));
    return false;
  }
  srv.debug(fmt::format("systemd reloaded “{}”.", service_));
  // systemctl's answer is not enough: the service must have lived through
  // the reload, still active, not restarted by systemd and, where it had a
  // main process, with a live one, also a moment later (a signal that ends
  // it takes its time).  A daemon that hands over to a fresh copy of itself
  // on the reload has a new main process, which systemd follows.
  const std::string main_before = record_value(&before, "MainPID");
  for (int look = 0; look < 2; ++look) {
    if (look) TimeHiRes::sleep(kActiveRecheckDelay);
    UnitRecord now = lib.get_unit_state_via_systemd(service_);
    std::string why;
    std::string main_now = record_value(&now, "MainPID");
    if (now.empty()) {
      why = "systemd does not tell the unit's state";
    } else if (record_value(&now, "ActiveState") != kStateActive) {
      why = fmt::format("the unit is {} ({})", record_value(&now, "ActiveState"), record_value(&now, "SubState"));
    } else if (is_nonzero_pid(main_before) && !live_process(main_now)) {
      why = main_now == main_before || !is_nonzero_pid(main_now)
                ? fmt::format("its main process {} is gone", main_before)
                : fmt::format("its main process {} is gone, and so is {} that followed it", main_before, main_now);
    } else if (record_value(&now, "NRestarts") != record_value(&before, "NRestarts")) {
      why = "systemd has restarted it";
    }
    if (!why.empty()) {
      srv.info(fmt::format("“{}” did not live through the reload: {}.", service_, why));
      return false;
    }
  }
  return true;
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
    if (pid && !main_pid_before_start_.empty() && *pid == main_pid_before_start_) {
      // The process from before the start: the start has not brought a
      // new one up (yet).
      srv.debug(fmt::format("The main process of “{}” is still {}, from before the start.", service_, *pid));
      return "";
    }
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
  // After a start the unit counts as not active until it has been seen
  // active on the re-checks: the remembered state is that of the start.
  const bool settling = settle_pending_;
  bool remembered = !settling && record_value(&record_, "ActiveState") == kStateActive;
  RestartLibrary& lib = RunContext::restart_library();
  // The settle must see one process throughout: a unit that systemd
  // restarts after each death is active at every look, each time with
  // another process.
  UnitRecord first;
  if (settling) first = lib.get_unit_state_via_systemd(service_);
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
  if (live && settling) {
    UnitRecord last = lib.get_unit_state_via_systemd(service_);
    std::string why;
    if (first.empty() || last.empty()) {
      why = "systemd does not tell its main process";
    } else if (record_value(&first, "MainPID") != record_value(&last, "MainPID")) {
      why = fmt::format("its main process was {}, then {}", record_value(&first, "MainPID"),
                        record_value(&last, "MainPID"));
    } else if (record_value(&first, "NRestarts") != record_value(&last, "NRestarts")) {
      why = fmt::format("systemd restarted it meanwhile ({} restarts, then {})", record_value(&first, "NRestarts"),
                        record_value(&last, "NRestarts"));
    }
    if (!why.empty()) {
      srv.debug(fmt::format("The unit of “{}” has not settled: {}.", service_, why));
      live = false;
    }
  }
  if (live) settle_pending_ = false;
  srv.debug(live ? fmt::format("The unit of “{}” is active.", service_)
                 : fmt::format("The unit of “{}” is not active.", service_));
  return live;
}

}  // namespace Zembra::ServiceManager::Manager
