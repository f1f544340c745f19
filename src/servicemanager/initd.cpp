#include "servicemanager/initd.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include <fmt/format.h>

#include "data/time_hires.h"
#include "data/pattern.h"
#include "proc/kill.h"
#include "proc/pid.h"
#include "proc/ps_parser.h"
#include "pwcache/pw_cache.h"
#include "saferun/child_error_stringifier.h"
#include "saferun/child_status.h"
#include "saferun/env.h"
#include "saferun/object.h"
#include "fileutils/link.h"
#include "servicemanager/base.h"
#include "servicemanager/pid_file.h"
#include "servicemanager/pid_identity.h"
#include "servicemanager/run_context.h"

namespace Zembra::ServiceManager::Manager {

namespace {

constexpr char kCommandSeparator = ' ';
// The marker that /proc puts before or after the link target of a deleted
// executable.
constexpr std::string_view kDeletedWord = "(deleted)";

std::string join_command(const std::vector<std::string>& cmd) {
  std::string text;
  for (const auto& w : cmd) {
    if (!text.empty()) text += kCommandSeparator;
    text += w;
  }
  return text;
}

std::vector<std::string> program_and(const std::string& program,
                                     const std::optional<std::vector<std::string>>& args) {
  std::vector<std::string> cmd{program};
  if (args) cmd.insert(cmd.end(), args->begin(), args->end());
  return cmd;
}

bool is_plain_file(const std::string& path) {
  struct stat st{};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists_any(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

double monotonic_now() {
  struct timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

Initd::Initd(Options o)
    : service_(std::move(o.service)),
      init_script_(std::move(o.init_script)),
      by_systemd_(o.this_process_was_executed_by_systemd),
      wipe_startup_log_(o.wipe_startup_log) {}

Initd::Initd(std::string service, bool by_systemd)
    : Initd(Options{.service = std::move(service), .init_script = std::nullopt,
                   .this_process_was_executed_by_systemd = by_systemd, .wipe_startup_log = true}) {}

const std::string& Initd::init_script() {
  if (!init_script_) init_script_ = RunContext::restart_library().getinitfile(service_);
  return *init_script_;
}

Initd::Run Initd::_run(Base& srv, bool wipe, const std::vector<std::string>& cmd) {
  Run run;
  auto pid = RunContext::restart_library().logged_startup(srv.service_name(), wipe, cmd, true);
  if (pid) {
    run.ran = true;
    run.status = SafeRun::last_child_status();
  }
  return run;
}

bool Initd::start(Base& srv) {
  srv.debug(fmt::format("Starting {} without systemd.", srv.service_name()));
  std::vector<std::string> cmd;
  const bool own = srv.is_zembra_service() != 0;
  const bool script = !own && !init_script().empty();
  if (own) {
    const std::string& pid_file = srv.pidfile();
    if (is_plain_file(pid_file)) (void)::unlink(pid_file.c_str());
    Env::set_safe_path();
    srv.debug(fmt::format("{} is one of the panel's own daemons: running its program.", srv.service_name()));
    cmd = program_and(srv.service_binary(), srv.startup_args());
  } else if (script) {
    srv.debug(fmt::format("Running the init script {} of {}.", init_script(), srv.service_name()));
    cmd = {init_script(), kStartWord};
  } else {
    srv.debug(fmt::format("{} has no init script: running its program.", srv.service_name()));
    cmd = program_and(srv.service_binary(), srv.startup_args());
  }
  Run run = _run(srv, wipe_startup_log_, cmd);
  if (!run.ran || run.status == 0) {
    srv.debug(script ? fmt::format("The init script of {} has started it.", srv.service_name())
                     : fmt::format("The program of {} has been started.", srv.service_name()));
    return true;
  }
  ChildErrorStringifier ended(run.status);
  srv.warn(fmt::format("The start of {} failed: “{}” ended with {}", srv.service(), join_command(cmd),
                       ended.autopsy().value_or("")));
  return false;
}

bool Initd::restart(Base& srv) {
  std::vector<std::string> cmd;
  const bool own = srv.is_zembra_service() != 0;
  const bool script = !own && !init_script().empty();
  if (own) {
    const std::string& pid_file = srv.pidfile();
    if (is_plain_file(pid_file)) (void)FileUtils::Link::safeunlink(pid_file);
    Env::set_safe_path();
    cmd = program_and(srv.service_binary(), srv.restart_args());
  } else if (script) {
    // The restart word: the start word would leave a running service as
    // it is and still answer success.
    cmd = {init_script(), kRestartWord};
  } else {
    srv.warn(fmt::format("{} has no init script: restarting it through its program.", srv.service_name()));
    cmd = program_and(srv.service_binary(), srv.restart_args());
  }
  Run run = _run(srv, wipe_startup_log_, cmd);
  if (run.ran && run.status != 0) return false;
  srv.debug(script ? fmt::format("The init script of {} has restarted it.", srv.service_name())
                   : fmt::format("The program of {} has been restarted.", srv.service_name()));
  return true;
}

bool Initd::reload(Base& srv) {
  if (init_script().empty()) return true;
  // The process of the pid file before the reload: a reload keeps it.
  std::optional<Proc::PID> before;
  if (srv.can_check_service_status() && !srv.pidfile().empty()) {
    if (auto pid = PidFile::is_pidfile_running(srv.pidfile())) {
      try {
        before.emplace(*pid);
      } catch (const std::exception&) {
        // Ended meanwhile: nothing to pin.
      }
    }
  }
  Run run = _run(srv, wipe_startup_log_, {init_script(), kReloadWord});
  if (run.ran && run.status != 0) return false;
  if (!_lived_through_reload(srv, before)) return false;
  if (srv.verbose() != 0) srv.info(fmt::format("{} has been reloaded.", srv.service_name()));
  return true;
}

bool Initd::_lived_through_reload(Base& srv, const std::optional<Proc::PID>& before) {
  // The script's exit status is not enough where something can see the
  // service: it must still run, also a moment later (a signal that ends it
  // takes its time), and its pid-file process from before the reload with
  // it, or a new one that the pid file names and that passes the identity
  // test (a reload that stops and starts the daemon, or a daemon that hands
  // over to a fresh copy of itself).
  if (!srv.can_check_service_status()) return true;
  std::optional<Proc::PID> current = before;
  // Why nothing live is the service's process now; "" while one is.
  auto process_gone = [&]() -> std::string {
    if (!current || current->is_running()) return "";
    std::string gone = fmt::format("its process {} has ended", current->pid());
    auto pid = PidFile::is_pidfile_running(srv.pidfile());
    if (!pid) return gone;
    try {
      Proc::PID next(*pid);
      std::string why = PidIdentity::refusal(srv.service_marks(), next, srv.pidfile());
      if (!why.empty()) {
        return fmt::format("{}, and pid {} of the pid file “{}” is not taken for the service's process: {}", gone,
                           *pid, srv.pidfile(), why);
      }
      srv.debug(fmt::format("The process of {} is now {}, from its pid file.", srv.service_name(), next.pid()));
      current.emplace(std::move(next));
      return "";
    } catch (const std::exception&) {
      return gone;  // ended meanwhile
    }
  };
  std::string text = srv.get_status_string();
  std::string why;
  if (text.empty()) {
    why = "it is no longer running";
  } else {
    why = process_gone();
  }
  if (why.empty()) {
    if (!srv._settled(text)) return false;
    why = process_gone();
  }
  if (!why.empty()) {
    srv.info(fmt::format("{} did not live through the reload: {}.", srv.service_name(), why));
    return false;
  }
  return true;
}

std::string Initd::_strip_deleted_marker(const std::string& target) {
  static const auto leading = Pattern::compile("^\\(deleted\\)\\s+");
  static const auto trailing = Pattern::compile("\\s+\\(deleted\\)$");
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  // Only the first of the two markers is removed.
  if (leading.search(target)) {
    size_t at = kDeletedWord.size();
    while (at < target.size() && space(target[at])) ++at;
    return target.substr(at);
  }
  if (trailing.search(target)) {
    size_t end = target.size() - kDeletedWord.size();
    while (end > 0 && space(target[end - 1])) --end;
    return target.substr(0, end);
  }
  return target;
}

std::optional<std::string> Initd::_pid_executable(pid_t pid) {
  std::string link = fmt::format("{}/{}/exe", PsParser::PROC_PATH, pid);
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return _strip_deleted_marker(buf);
}

std::string Initd::_identity_mismatch(Base& srv, Proc::PID& process) {
  const pid_t pid = process.pid_number();
  if (!srv.pid_exe().empty()) {
    auto exe = _pid_executable(pid);
    if (!exe || !Pattern::compile(srv.pid_exe()).search(*exe)) {
      return fmt::format("its program is “{}”, not “{}”", exe.value_or("?"), srv.pid_exe());
    }
  }
  if (!srv.command_line_regex().empty()) {
    std::string line;
    try {
      for (const auto& w : process.cmdline()) {
        if (!line.empty()) line += kCommandSeparator;
        line += w;
      }
    } catch (const std::exception&) {
      return "its command line cannot be read";
    }
    if (!Pattern::compile(srv.command_line_regex()).search(line)) {
      return fmt::format("its command line “{}” does not match “{}”", line, srv.command_line_regex());
    }
  }
  const std::string& owner = srv.processowner();
  if (!owner.empty()) {
    std::optional<uid_t> expected;
    if (owner.find_first_not_of("0123456789") == std::string::npos) {
      expected = static_cast<uid_t>(std::strtoul(owner.c_str(), nullptr, 10));
    } else if (auto uid = PwCache::getpwnam_noshadow_uid(owner)) {
      expected = static_cast<uid_t>(std::strtoul(uid->c_str(), nullptr, 10));
    }
    uid_t actual = 0;
    try {
      actual = process.uid();
    } catch (const std::exception&) {
      return "it has ended";
    }
    if (!expected || actual != *expected) {
      return fmt::format("it runs as uid {}, not as {}", actual, owner);
    }
  }
  return "";
}

Initd::PidStep Initd::_stop_pidfile_process(Base& srv, std::optional<Proc::PID>& process) {
  process.reset();
  const std::string& pid_file = srv.pidfile();
  if (pid_file.empty() || !exists_any(pid_file)) return PidStep::kNoProcess;
  // A FIFO, a device or a directory at the path is never opened for a
  // blocking read: it names no process, and the stray-process rules and
  // the port holders still apply.
  PidFile::FirstLine head = PidFile::read_first_line(pid_file);
  if (head.outcome == PidFile::FirstLine::Outcome::kNotRegular) {
    std::cerr << fmt::format("The pid file “{}” of {} is not a regular file; it names no process.\n", pid_file,
                             srv.service_name())
              << std::flush;
    return PidStep::kNoProcess;
  }
  if (head.outcome != PidFile::FirstLine::Outcome::kRead) {
    throw std::runtime_error(fmt::format("The pid file “{}” of {} could not be read: {}", pid_file,
                                         srv.service_name(), std::strerror(head.error)));
  }
  std::string line = std::move(head.line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty() || line == "0") return PidStep::kNoProcess;
  // Only a plain positive pid that is not init, this process or one of its
  // ancestors is ever signalled.
  auto pid = PidFile::parse_pid_text(line);
  if (!pid) {
    srv.debug(fmt::format("The pid file “{}” of {} holds no usable pid.", pid_file, srv.service_name()));
    return PidStep::kNoProcess;
  }
  std::optional<Proc::PID> handle;
  std::optional<Kill::ProcessId> pinned;
  try {
    handle.emplace(*pid);
    pinned = Kill::identify(*pid);
  } catch (const std::exception&) {
    // No such process.
  }
  if (handle && !pinned) handle.reset();  // ended meanwhile
  if (handle) {
    // Only a process that is shown to be the service's is signalled; a
    // younger one must also pass every identity test that the service
    // names.
    std::string why = PidIdentity::refusal(srv.service_marks(), *handle, pid_file);
    auto written = PidIdentity::pidfile_mtime(pid_file);
    if (why.empty() && (!written || PidIdentity::started_after(*handle, *written))) why = _identity_mismatch(srv, *handle);
    if (!why.empty()) {
      if (!handle->is_running()) return PidStep::kNoProcess;  // ended meanwhile
      std::cerr << fmt::format("Pid {} of the pid file “{}” of {} is not taken for the service's process: {}; it is "
                               "left alone.\n",
                               *pid, pid_file, srv.service_name(), why)
                << std::flush;
      return PidStep::kSkipped;
    }
  }
  if (!srv.pid_exe().empty()) {
    if (!handle) return PidStep::kNoProcess;
    auto exe = _pid_executable(*pid);
    if (!exe) {
      if (!handle->is_running()) return PidStep::kNoProcess;  // ended meanwhile
      throw std::runtime_error(fmt::format("The executable of pid {} (pid file “{}” of {}) could not be read: {}",
                                           *pid, pid_file, srv.service_name(), std::strerror(errno)));
    }
    const auto expected = Pattern::compile(srv.pid_exe());
    if (!expected.search(*exe)) {
      std::cerr << fmt::format(
                       "The process in the pid file “{}” of {} runs “{}”, not the service's program; it is left alone.\n",
                       pid_file, srv.service_name(), *exe)
                << std::flush;
      return handle->is_running() ? PidStep::kSkipped : PidStep::kNoProcess;
    }
  }
  // A stale pid file names no process of the service: the stray-process
  // rules still have to find the daemon.
  if (!handle) return PidStep::kNoProcess;
  // Signalled the way the stray-process killer signals: the pid cannot
  // name another process by then.
  if (handle->is_running()) (void)Kill::signal_process(*pinned, SIGTERM);
  const double begun = monotonic_now();
  bool ended = false;
  bool first = true;
  while (!ended && monotonic_now() - begun <= kStopWaitSeconds) {
    if (!handle->is_running()) {
      ended = true;
      break;
    }
    if (first) srv.debug(fmt::format("Waiting for pid {} to end.", *pid));
    first = false;
    TimeHiRes::sleep(kStopPollSeconds);
  }
  if (!ended && !handle->is_running()) ended = true;
  if (ended) srv.debug(fmt::format("The process of {} has ended.", srv.service_name()));
  process = std::move(handle);
  if (ended) return PidStep::kEnded;
  return PidStep::kSurvived;
}

namespace {

std::string owners_text(const std::vector<pid_t>& pids) {
  std::string text;
  for (pid_t p : pids) text += (text.empty() ? "" : ", ") + std::to_string(p);
  return text;
}

// The accounts whose processes the stray-process rules may end.
std::vector<std::string> rule_owners(Base& srv) {
  std::vector<std::string> owners;
  if (!srv.processowner().empty()) owners.push_back(srv.processowner());
  return owners;
}

}  // namespace

bool Initd::stop(Base& srv) {
  StopRecord done;
  done.command_ok = _run_stop_command(srv);
  if (done.command_ok) ++done.successes;
  done.pid_step = _stop_pidfile_process(srv, done.pid_process);
  if (done.handled()) ++done.successes;
  if (!done.handled() && _end_rule_processes(srv, done.successes == 0)) ++done.successes;
  if (srv.kill_apps_on_ports()) ++done.successes;
  if (done.successes == 0) {
    srv.info(fmt::format("None of the ways to stop {} applied or worked.", srv.service_name()));
  }
  return _seen_down_after_stop(srv, done);
}

bool Initd::_run_stop_command(Base& srv) {
  std::vector<std::string> cmd;
  bool script = false;
  if (srv.is_zembra_service() != 0) {
    Env::set_safe_path();
    const auto& args = srv.shutdown_args();
    if (args && !args->empty()) cmd = program_and(srv.service_binary(), args);
  } else if (!init_script().empty()) {
    script = true;
    cmd = {init_script(), kStopWord};
  }
  if (cmd.empty()) return false;
  Run run = _run(srv, false, cmd);
  if (!run.ran || run.status != 0) return false;
  srv.debug(script ? fmt::format("The init script of {} has stopped it.", srv.service_name())
                   : fmt::format("The shutdown command of {} has run.", srv.service_name()));
  return true;
}

bool Initd::_end_rule_processes(Base& srv, bool first_success) {
  const auto& rules = srv.doomed_rules();
  if (rules.empty()) return false;
  srv.debug("Applying the stray-process rules.");
  if (!RunContext::restart_library().doomedprocess_of_owners(rules, srv.verbose() == 2, rule_owners(srv))) {
    return false;
  }
  if (first_success) srv.debug(fmt::format("The stray processes of {} have ended.", srv.service_name()));
  return true;
}

bool Initd::_judged_by_command(Base& srv, const StopRecord& done, const std::string& why_blind) {
  if (!done.command_ok && !done.handled()) srv.info(why_blind);
  return done.command_ok || done.handled();
}

bool Initd::_seen_down_after_stop(Base& srv, const StopRecord& done) {
  // A service that something can see must be seen down; for one that
  // nothing can see, the stop command's own answer (or the end of its
  // pid-file process) is all there is.
  if (!srv.can_check_service_status()) {
    return _judged_by_command(
        srv, done,
        fmt::format("Nothing shows whether {} is down, and its stop command did not succeed.", srv.service_name()));
  }
  if (done.pid_step == PidStep::kSkipped) {
    srv.info(fmt::format("{} may still run: the process of its pid file “{}” was left alone.", srv.service_name(),
                         srv.pidfile()));
    return false;
  }
  if (done.pid_process && done.pid_process->is_running()) {
    srv.info(fmt::format("The process {} of {} still runs after the stop.", done.pid_process->pid(),
                         srv.service_name()));
    return false;
  }
  if (const auto& rules = srv.doomed_rules(); !rules.empty()) {
    auto left = RunContext::restart_library().doomed_survivors(rules, rule_owners(srv));
    if (!left.empty()) {
      srv.info(fmt::format("Processes of {} still run after the stop: {}.", srv.service_name(), owners_text(left)));
      return false;
    }
  }
  // In a run that systemd started, the unit's state is that of this very
  // run: the running check would take this process for the service.
  if (by_systemd_) return true;
  std::string text = srv.get_status_string();
  if (text.empty()) return true;
  if (_is_cannot_tell(text)) {
    // As for a service that nothing can see.
    return _judged_by_command(srv, done,
                              fmt::format("The init script of {} cannot tell whether it is down, and its stop "
                                          "command did not succeed.",
                                          srv.service_name()));
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  srv.info(fmt::format("{} still runs after the stop: {}", srv.service_name(), text));
  return false;
}


bool Initd::can_see_running(Base& srv) {
  return !srv.pidfile().empty() || !srv.doomed_rules().empty() || !srv.command_line_regex().empty() ||
         _script_offers_status(srv);
}

bool Initd::_is_cannot_tell(const std::string& status_text) {
  return status_text.ends_with(fmt::format(" [{}]\n", kMethodUnknown));
}

std::string Initd::extra_status_text(Base& srv) {
  const auto& rules = srv.doomed_rules();
  if (!rules.empty()) {
    auto left = RunContext::restart_library().doomed_survivors(rules, rule_owners(srv));
    if (!left.empty()) {
      return fmt::format("{}: processes {} that its stray-process rules name [{}] OK\n", srv.service_name(),
                         owners_text(left), kMethodRules);
    }
  }
  switch (_script_status(srv)) {
    case ScriptStatus::kRunning:
      return fmt::format("{}: its init script {} says that it runs [{}] OK\n", srv.service_name(), init_script(),
                         kMethodInitScript);
    case ScriptStatus::kUnknown:
      // Neither running nor stopped: the service may well run.
      return fmt::format("{}: its init script {} cannot tell whether it runs [{}]\n", srv.service_name(),
                         init_script(), kMethodUnknown);
    default:
      return "";
  }
}

std::optional<bool> Initd::is_down(Base& srv) {
  // Asked only when the running check saw nothing; a live process behind
  // the pid file was then left alone by the identity test, and may be the
  // service's.
  auto pid = PidFile::read_pid_file(srv.pidfile());
  if (!pid) return std::nullopt;
  try {
    Proc::PID process(*pid);
    if (process.is_running()) return false;
  } catch (const std::exception&) {
    // No such process: the pid file is stale.
  }
  return std::nullopt;
}

bool Initd::_script_text_offers_status(const std::string& text) {
  // A case label, where a label stands (at the start of a line, behind
  // the "in" of a case or behind the ";;" of the branch before): optional
  // "(", then alternatives separated by "|", one of them the bare or
  // quoted status word, then ")".  Usage lines, comments and globs such as
  // *status* name no action.
  static const auto label = Pattern::compile(
      "(?m)(?:^|\\bcase[ \\t][^\\n]*?[ \\t]in[ \\t]|;;)[ \\t]*\\(?[ \\t]*(?:[^\\s|();]+[ \\t]*\\|[ \\t]*)*"
      "(?:status|'status'|\"status\")[ \\t]*(?:\\|[ \\t]*[^\\s|();]+[ \\t]*)*\\)");
  static const auto generic_helper = Pattern::compile("\\A#!\\s*/bin/sh\\s+/lib/init/init-d-script\\b");
  return label.search(text) || generic_helper.search(text);
}

bool Initd::_script_offers_status(Base& srv) {
  if (srv.is_zembra_service()) return false;  // never run through a script
  if (offers_status_) return *offers_status_;
  offers_status_ = false;
  const std::string& script = init_script();
  if (script.empty()) return false;
  // Read as much of the script as a script has.
  std::ifstream in(script, std::ios::binary);
  std::string text(kScriptReadLimit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  offers_status_ = _script_text_offers_status(text);
  return *offers_status_;
}

Initd::ScriptStatus Initd::_script_status(Base& srv) {
  if (!_script_offers_status(srv)) return ScriptStatus::kNone;
  if (status_hung_) return ScriptStatus::kUnknown;
  SafeRun::Options o;
  o.program = init_script();
  o.args = {kStatusWord};
  o.keep_env = true;
  o.timeout = SCRIPT_STATUS_TIMEOUT;
  // Only the exit code tells; what the script prints is read and dropped.
  SafeRun::DiscardSink discard;
  o.stdout_ = &discard;
  o.stderr_ = &discard;
  SafeRun::Object run(std::move(o));
  if (run.timed_out()) status_hung_ = true;
  auto status = run.CHILD_ERROR();
  // LSB: 0 runs; 1, 2 and 3 stopped (dead with a pid file, dead with a
  // lock file, not running); 4 and anything else, a signal, a time-out
  // or a run that failed: unknown.
  if (!run.child_pid() || !status || !WIFEXITED(*status)) return ScriptStatus::kUnknown;
  int code = WEXITSTATUS(*status);
  if (code == 0) return ScriptStatus::kRunning;
  if (code >= 1 && code <= 3) return ScriptStatus::kStopped;
  return ScriptStatus::kUnknown;
}

}  // namespace Zembra::ServiceManager::Manager
