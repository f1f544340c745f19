// The actions of the service object: restart, start, stop, reload, the
// sanity checks and the kill of orphaned processes.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "data/pattern.h"
#include "data/time_hires.h"
#include "base/string_func.h"
#include "errors/carp.h"
#include "errors/exception.h"
#include "logging/logger.h"
#include "proc/app_port.h"
#include "proc/pid.h"
#include "logging/finally.h"
#include "servicemanager/base.h"
#include "servicemanager/neighbours.h"
#include "servicemanager/pid_file.h"
#include "servicemanager/pid_identity.h"
#include "servicemanager/run_context.h"
#include "services/enabled.h"

namespace Zembra::ServiceManager {

namespace {

// Output of the actions at verbosity 1.
constexpr std::string_view kProgressMark = ".";
constexpr std::string_view kSuccessWord = " done";
constexpr std::string_view kFailureWord = " failed";
// The debug words of restart's closing line.
constexpr std::string_view kClosingOk = "ok";
constexpr std::string_view kClosingFail = "fail";

// The status wait after a start: polled every 0.05 s for at most
// status_wait_timeout seconds (120 by default).
constexpr double kStatusPollInterval = 0.05;
// The pid file: polled every 0.05 s until startup_timeout, then read up
// to ten times 0.1 s apart.
constexpr double kPidfilePollInterval = 0.05;
constexpr int kPidfileReads = 10;
constexpr double kPidfileReadInterval = 0.1;

constexpr const char* kProcRoot = "/proc";
// SubState of a unit that is not running.
constexpr std::string_view kSubStateDead = "dead";
// Error text of the binary check when the test left no system error.
constexpr std::string_view kNotExecutable = "not executable";
// The outcome class that means "not running".
constexpr std::string_view kIsDownClass = "Zembra::Exception::Services::Down";

double monotonic_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool is_directory(const char* path) {
  struct stat st{};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists_any_type(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

bool executable_by_effective_user(const std::string& path) {
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

using StringFunc::env_true;

// Marks the object as inside a restart for the length of one scope.
class RestartScope {
 public:
  explicit RestartScope(int& depth) : depth_(depth) { ++depth_; }
  ~RestartScope() { --depth_; }
  RestartScope(const RestartScope&) = delete;
  RestartScope& operator=(const RestartScope&) = delete;

 private:
  int& depth_;
};

// At verbosity 1 a progress fragment; otherwise the same text as a debug line.
void progress_or_debug(Base& b, const std::string& text) {
  if (b.verbose() == 1) {
    b.output_partial(text);
  } else {
    b.debug(text);
  }
}

// At verbosity 1 the closing word of a progress line, then an empty message.
void close_progress(Base& b, bool ok) {
  if (b.verbose() != 1) return;
  b.output(std::string(ok ? kSuccessWord : kFailureWord));
  b.output("");
}

std::string join_ports(const std::vector<int>& ports) {
  std::string out;
  for (size_t i = 0; i < ports.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(ports[i]);
  }
  return out;
}

}  // namespace

// ----- inside a restart? -----

bool Base::_called_from_restart() {
  if (_pretend_not_called_from_restart()) {
    set__pretend_not_called_from_restart(0);
    return false;
  }
  return _restart_depth > 0;
}

// ----- start -----

bool Base::start() {
  const bool inside = _called_from_restart();
  if (!inside) {
    check_sanity();
    _terminate_orphaned_processes();
  }
  ExceptionParams params{{"service", service()}};
  if (!is_enabled()) return false;
  if (auto ok = start_check(); ok && !*ok) return false;
  _exit_if_block_fresh_install();

  debug("Checking the log directory.");
  Neighbours::logcheck();
  debug("Setting the file-creation mask to 022.");
  ::umask(022);
  debug("Lifting the resource limits.");
  setrlimits();
  debug("Resetting the scheduling and I/O priority.");
  resetnice();

  if (inside) {
    debug(fmt::format("Starting {}", service_name()));
  } else {
    progress_or_debug(*this, fmt::format("Starting {}", service_name()));
  }

  const auto& current = current_restart_attempt();
  int counter = current.value_or(0);
  int maximum = restart_attempts().value_or(0);
  if (maximum == 0) maximum = 1;
  if (maximum < 2 && !ports().empty()) ++maximum;

  ManagerInterface& manager = service_manager();
  bool started = false;
  while (counter < maximum || current.has_value()) {
    if (verbose() == 1) output_partial(std::string(kProgressMark));
    if (counter != 0) {
      debug(fmt::format("Start of {}: attempt {}", service(), counter));
      if (counter == 1 && !ports().empty()) kill_apps_on_ports();
      if (manager.offers_restart_attempt()) manager.restart_attempt(*this, counter);
      restart_attempt(counter);
    }
    // A pid file that names no live process of the service's is stale: the
    // daemon writes its own, and never into one that another account
    // controls.
    const std::string& pid_file = pidfile();
    if (!pid_file.empty() && exists_any_type(pid_file) && !_pidfile_names_service_process()) {
      ::unlink(pid_file.c_str());
    }
    if (manager.start(*this) && (pidfile().empty() || is_up_via_pidfile())) {
      if (auto text = wait_for_service_status(counter);
          text && !text->empty() && (!manager.start_needs_settle() || _settled(*text))) {
        started = true;
        break;
      }
    }
    if (current.has_value()) break;
    ++counter;
  }

  close_progress(*this, started);
  if (!started) _generate_start_exception(params);
  return true;
}

std::optional<std::string> Base::wait_for_service_status(int attempt) {
  if (!can_check_service_status()) return "1";
  if (attempt == 0) {
    if (verbose() == 1) {
      output_partial(fmt::format(" waiting for {}", service_name()));
    } else {
      debug(fmt::format("Waiting for {} to come up.", service_name()));
    }
  }
  set_service_status(std::nullopt);
  const double begun = monotonic_now();
  long marked = -1;
  bool first = true;
  std::string text;
  const double limit = status_wait_timeout();
  for (;;) {
    double elapsed = monotonic_now() - begun;
    if (elapsed >= limit) break;
    if (verbose() == 1 && first) output_partial(std::string(kProgressMark));
    first = false;
    try {
      text = status();
    } catch (...) {
      text.clear();
    }
    if (!text.empty()) break;
    long second = static_cast<long>(monotonic_now() - begun);
    if (second != marked) {
      debug(fmt::format("Waited {} s for {}.", second, service_name()));
      marked = second;
    }
    TimeHiRes::sleep(kStatusPollInterval);
  }
  set_service_status(text);
  return text;
}

bool Base::is_up_via_pidfile() {
  const std::string path = pidfile();
  if (path.empty()) return false;
  if (!is_directory(kProcRoot)) {
    throw std::runtime_error(Carp::safe_longmess("The process filesystem is not mounted."));
  }
  const double begun = monotonic_now();
  bool found = false;
  while (monotonic_now() - begun <= startup_timeout()) {
    if (is_regular_file(path)) {
      found = true;
      break;
    }
    TimeHiRes::sleep(kPidfilePollInterval);
  }
  if (!found) {
    // One warning without a stack trace: the missing file says it all.
    auto saved = Logger::ENABLE_BACKTRACE;
    Logger::ENABLE_BACKTRACE = false;
    Finally restore([&] { Logger::ENABLE_BACKTRACE = saved; });
    warn(fmt::format("The pid file “{}” of {} did not appear within {} seconds.", path,
                     service_name(), startup_timeout()));
    return false;
  }
  pidfile_precheck();
  std::optional<pid_t> pid;
  for (int i = 0; i < kPidfileReads; ++i) {
    pid = PidFile::read_pid_file(path);
    if (pid) break;
    TimeHiRes::sleep(kPidfileReadInterval);
  }
  return pid && PidFile::pid_exists(*pid);
}

bool Base::_seen_running() {
  ManagerInterface& manager = service_manager();
  if (manager.offers_is_up()) return is_up();
  std::string text = get_status_string();
  return !text.empty() && !manager.status_tells_nothing(text);
}

bool Base::_pidfile_names_service_process() {
  const std::string& path = pidfile();
  std::optional<pid_t> pid = PidFile::is_pidfile_running(path);
  if (!pid) return false;
  try {
    Proc::PID handle(*pid);
    return PidIdentity::refusal(service_marks(), handle, path).empty();
  } catch (const std::exception&) {
    return false;  // no such process
  }
}

bool Base::_settled(const std::string& first) {
  if (!can_check_service_status() || first.empty()) return true;
  // The process seen first: the pid file's, else the one the status names.
  std::optional<pid_t> pid;
  if (!pidfile().empty()) pid = PidFile::is_pidfile_running(pidfile());
  if (!pid) {
    static const auto named = Pattern::compile("\\bpid (\\d+)\\b");
    if (auto g = named.groups(first); g && g->size() > 1) pid = PidFile::parse_pid_text((*g)[1]);
  }
  std::optional<Proc::PID> seen;
  if (pid) {
    try {
      seen.emplace(*pid);
    } catch (const std::exception&) {
      // Gone already: the looks below tell.
    }
  }
  for (int look = 0; look < kSettleLooks; ++look) {
    TimeHiRes::sleep(kSettleInterval);
    std::string again;
    try {
      again = get_status_string();
    } catch (...) {
      again.clear();
    }
    std::string why;
    if (again.empty()) {
      why = "it is no longer running";
    } else if (pid && !(seen && seen->is_running())) {
      why = fmt::format("its process {} has ended", *pid);
    }
    if (!why.empty()) {
      info(fmt::format("{} did not stay up: {}.", service_name(), why));
      set_service_status(std::string());
      return false;
    }
  }
  return true;
}

bool Base::kill_apps_on_ports(const std::vector<std::string>& exclude_ips) {
  const auto& list = ports();
  if (list.empty()) return false;
  debug(fmt::format("Killing the holders of the ports {}.", join_ports(list)));
  Neighbours::kill_apps_on_ports(list, Kill::AppPort::VERBOSE, exclude_ips);
  return true;
}

void Base::setrlimits() {
  debug("Lifting the resource limits of this process.");
  Neighbours::unset_rlimits();
}

void Base::resetnice() {
  debug("Resetting the niceness and the I/O priority of this process.");
  (void)::setpriority(PRIO_PROCESS, 0, 0);
  (void)Neighbours::ionice_reset();
}

void Base::_exit_if_block_fresh_install() {
  if (env_true("ZEMBRA_BASE_INSTALL") && block_fresh_install() && !call_with_force()) {
    info(fmt::format("{} is not started during the base installation.", service_name()));
    _exit(0);
  }
}

// ----- stop and reload -----

bool Base::stop() {
  const bool inside = _called_from_restart();
  ManagerInterface& manager = service_manager();
  // Down means no process and nothing on its way up: a unit that is
  // starting, or waits for its automatic restart, shows no process yet and
  // is stopped all the same (which also cancels its pending start).
  if (!manager.this_process_was_executed_by_systemd() && !is_up() &&
      manager.is_down(*this).value_or(true)) {
    std::string msg = fmt::format("{} is not running.", service_name());
    if (verbose() == 1 && !inside) {
      output(msg);
      output("");
    } else {
      debug(msg);
    }
    return true;
  }
  stop_check();
  if (inside) {
    debug(fmt::format("Stopping {}", service_name()));
  } else {
    progress_or_debug(*this, fmt::format("Stopping {}", service_name()));
  }
  Neighbours::suspend_service(service_to_suspend(), suspend_time());
  if (verbose() == 1) output_partial(std::string(kProgressMark));
  bool ok = manager.stop(*this);
  if (!inside) _terminate_orphaned_processes();
  if (!inside) close_progress(*this, ok);
  return ok;
}

bool Base::reload() {
  ExceptionParams params{{"service", service()}};
  if (!is_enabled()) _generate_disabled_exception(params);
  if (!support_reload()) return true;

  auto tolerated = [](const Exception& e) {
    return e.isa(kIsDownClass) || e.isa("Zembra::Exception::Services::NotConfigured") ||
           e.isa("Zembra::Exception::Services::NotInstalled");
  };
  std::string text;
  try {
    text = status();
  } catch (const Exception& e) {
    if (!tolerated(e)) throw;
  }
  if (!text.empty()) {
    try {
      check_sanity();
    } catch (const Exception& e) {
      if (!tolerated(e)) throw;
    }
  }
  if (!text.empty() && is_enabled()) {
    if (verbose() != 0) info(fmt::format("Reloading {}.", service_name()));
    return service_manager().reload(*this);
  }
  // Nothing to reload: that is no failure, but no reload either.
  nothing_done_message = fmt::format("{} is not running: nothing was reloaded.", service());
  debug(nothing_done_message);
  return true;
}

// ----- sanity checks -----

void Base::check_sanity() {
  ExceptionParams params{{"service", service()}};
  _verify_role();
  if (!is_configured()) {
    ExceptionParams p = params;
    p["reason"] = not_configured_reason();
    _generate_not_configured_exception(p);
  }
  if (can_check_service_status() && !is_enabled()) {
    auto markers = Services::Enabled::get_files_for_service(service());
    if (!markers.empty() && exists_any_type(markers.front()) && verbose() != 0) {
      debug(fmt::format("{} is disabled by {}.", service(), markers.front()));
    }
    _generate_disabled_exception(params);
  }
  const std::string binary = service_binary();
  const auto& packages = service_package();
  if ((binary.empty() || !executable_by_effective_user(binary)) && !packages.empty()) {
    debug(fmt::format("Looking for the packages of {}.", service()));
    for (const auto& package : packages) {
      auto version = Neighbours::get_package_version(package);
      if (!version || version->empty()) {
        if (verbose() != 0) {
          info(fmt::format("The package {} of {} is not installed.", package, service()));
        }
        _generate_not_installed_exception(params);
      }
    }
  }
  if (!binary.empty()) {
    errno = 0;
    if (!executable_by_effective_user(binary)) {
      ExceptionParams p = params;
      p["path"] = binary;
      p["error"] = errno ? std::string(std::strerror(errno)) : std::string(kNotExecutable);
      _generate_binary_not_found_exception(p);
    }
  }
}

void Base::_verify_role() {
  if (_verify_role_passed) return;
  if (_service_is_role_aware_and_disabled()) _no_roles_exception();
  _verify_role_passed = true;
}

int Base::_service_is_role_aware_and_disabled() {
  return Neighbours::is_service_allowed(service()) ? 0 : 1;
}

void Base::_terminate_orphaned_processes() {
  const UnitRecord* record = service_manager().service_via_systemd();
  if (!record) return;
  auto it = record->find("SubState");
  if (it == record->end() || it->second.empty() || it->second != kSubStateDead) return;
  if (RunContext::restart_library().doomedprocess(doomed_rules(), is_debug_enabled()) == 1) {
    info(fmt::format("Orphaned processes of {} were terminated.", service_name()));
  }
}

// ----- restart -----

bool Base::restart(const RestartOptions& options) {
  RestartScope scope(_restart_depth);
  _exit_if_block_fresh_install();
  ExceptionParams params{{"service", service()}};

  bool running = false;
  try {
    running = !status().empty();
  } catch (const Exception& e) {
    if (e.class_name() != kIsDownClass) throw;
  }

  const bool disabled = !is_enabled();
  const bool refused = _service_is_role_aware_and_disabled() != 0;

  if (running && (disabled || refused)) {
    set_service_argv_action(kActionStop);
    set__pretend_not_called_from_restart(1);
    if (!stop()) return false;
    if (disabled) {
      info(fmt::format("{} is disabled and was stopped.", service()));
      _generate_disabled_exception(params);
    }
    Exception no_roles = _make_no_roles_exception();
    info(no_roles.to_string_no_id());
    throw no_roles;
  }

  if (!running) {
    debug(fmt::format("{} is not running: starting it.", service()));
    check_sanity();
    _terminate_orphaned_processes();
    if (verbose() == 1) output_partial(fmt::format("Starting {}", service_name()));
  } else {
    stop_check();
  }

  ManagerInterface& manager = service_manager();
  const std::string restarting = fmt::format("Restarting {}", service_name());
  if (running && is_enabled()) {
    stop_check();
    if (auto ok = restart_check(); ok && !*ok) return false;
    const bool graceful = options.graceful.value_or(graceful_by_default() != 0);

    if (is_enabled() && graceful && offers_restart_gracefully()) {
      progress_or_debug(*this, fmt::format("Restarting {} gracefully", service_name()));
      bool ok = restart_gracefully().value_or(false);
      if (ok) {
        std::string text = wait_for_service_status(0).value_or("");
        ok = !text.empty() && _settled(text);
      }
      close_progress(*this, ok);
      if (ok) return true;
      if (verbose() != 1) debug(fmt::format("The graceful restart of {} failed.", service_name()));
    }

    if (is_enabled() && restart_args().has_value() && manager.offers_restart()) {
      progress_or_debug(*this, restarting);
      bool ok = manager.restart(*this);
      if (ok) {
        std::string text = wait_for_service_status(0).value_or("");
        ok = !text.empty() && (!manager.start_needs_settle() || _settled(text));
      }
      close_progress(*this, ok);
      if (ok) return true;
    }
  } else if (!running) {
    set_service_argv_action(kActionStart);
  }

  if (running) {
    // A service that cannot be started again is left running.
    if (std::string why = manager.cannot_start(*this); !why.empty()) {
      std::string msg = fmt::format("{} cannot be started again ({}): it is left running.", service_name(), why);
      if (verbose() == 1) {
        output(msg);
      } else {
        info(msg);
      }
      return false;
    }
    progress_or_debug(*this, restarting);
    // A service that is seen to run still is not started a second time.
    // For one that nothing can see, or whose status cannot tell, the failed
    // stop says nothing about whether it runs (a stop command may fail
    // because nothing runs): it is started, and the start answers.
    if (!stop()) {
      // Seen again after the failed stop: still running, or not down, it
      // is not started a second time.
      if (can_check_service_status() && (_seen_running() || !manager.is_down_for_start(*this).value_or(true))) {
        info(fmt::format("{} did not stop, so it is not started again.", service_name()));
        return false;
      }
      debug(fmt::format("The stop of {} failed, and nothing shows whether it still runs: starting it.",
                        service_name()));
    }
  } else if (!manager.is_down_for_start(*this).value_or(true)) {
    // No running process shows, but the service is not down (what an
    // earlier stop left of it runs on, or it is on its way up): it is
    // stopped first, and a start could give two daemons unless that stop
    // succeeds.
    if (!stop()) {
      info(fmt::format("{} is not down and did not stop, so it is not started.", service_name()));
      return false;
    }
  }

  if (!is_enabled()) _generate_disabled_exception(params);
  if (!start()) return false;

  std::string result = service_status().value_or("");
  debug(fmt::format("{} {}", service(), result.empty() ? kClosingFail : kClosingOk));
  return !result.empty();
}

}  // namespace Zembra::ServiceManager
