/*
 * Answers questions about a service's unit by running systemctl and parsing its text, and stops or
 * restarts units. Property queries go through list_properties(), which turns "systemctl show"
 * output into a record; process lists and exit details come from status_report(), which splits
 * "systemctl status" into lines. Both check the unit name, fix LANG and TZ for the run and capture
 * output with _capture_systemctl(). Stop and restart read a record first, act through
 * _run_systemctl() with visible output, then read a new record, because the first one describes
 * the unit before the action.
 */
#include "svcbounce/systemd.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include "base/string_func.h"
#include "saferun/child_status.h"
#include "saferun/object.h"
#include "saferun/simple.h"
#include "servicemanager/systemd.h"

#include "data/pattern.h"
#include "servicemanager/pid_file.h"

namespace Zembra::SvcBounce::Systemd {

std::string& gl_systemctl_binary = ServiceManager::Manager::Systemd::gl_systemctl_binary;

namespace {

constexpr std::string_view kShowCommand = "show";
constexpr std::string_view kPropertyOption = "-p";
constexpr std::string_view kStatusCommand = "status";
// Journal lines are not read: leave them out of the report.
constexpr std::string_view kStatusOption = "--lines=0";
using Manager = ServiceManager::Manager::Systemd;
constexpr std::string_view kStopCommand = Manager::kStopCommand;
constexpr std::string_view kRestartCommand = Manager::kRestartCommand;
constexpr std::string_view kEndOfOptions = Manager::kEndOfOptions;
constexpr std::string_view kNoAskPassword = Manager::kNoAskPassword;
// The report parsers look for English labels such as "Active:" and "Main PID:", so queries ask for
// untranslated output.
constexpr const char* kLocaleValue = "C";
constexpr const char* kZoneValue = "UTC";
// systemd masks a unit by linking it to this device, so it counts as a known unit file location
// below.
constexpr std::string_view kNullDevice = "/dev/null";
// Where the unit files of packages and of the administrator live.
constexpr std::array<std::string_view, 4> kUnitFileLocations = {
    "/lib/systemd/system/", "/usr/lib/systemd/", "/etc/systemd/", kNullDevice};
// Longest unit name systemd accepts.
constexpr size_t kMaxUnitName = 255;

// LANG and TZ set for the length of one query, restored afterwards.
class QueryEnvironment {
 public:
  // The old values are saved by the member initialisers, which run before the body overwrites the
  // variables.
  QueryEnvironment() : lang_(save("LANG")), tz_(save("TZ")) {
    ::setenv("LANG", kLocaleValue, 1);
    ::setenv("TZ", kZoneValue, 1);
  }
  ~QueryEnvironment() {
    restore("LANG", lang_);
    restore("TZ", tz_);
  }
  // Not copyable: the destructor of a copy would restore the variables a second time, possibly
  // over newer values.
  QueryEnvironment(const QueryEnvironment&) = delete;
  QueryEnvironment& operator=(const QueryEnvironment&) = delete;

 private:
  static std::optional<std::string> save(const char* name) {
    // An unset variable is kept apart from an empty one, so that restore() removes it again
    // instead of leaving it set to "".
    const char* v = ::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name, v->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::optional<std::string> lang_, tz_;
};

std::vector<std::string> command(std::initializer_list<std::string_view> words) {
  std::vector<std::string> out;
  for (auto w : words) out.emplace_back(w);
  return out;
}

using StringFunc::split_lines;

// A negative status means that nothing ran and is no wait status, so the wait macros are applied
// only from 0 upwards.
bool killed_by_signal(int status) { return status >= 0 && WIFSIGNALED(status); }

// An empty line counts as blank too. The report parsers stop at the first blank line, which ends
// the unit's header block.
bool is_blank_line(const std::string& line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// systemd prints MainPID=0 for a unit without a main process, so "0" must not pass for a pid. The
// test works on the text, so a long digit string cannot overflow.
bool is_nonzero_number(std::string_view s) {
  return all_digits(s) && s.find_first_not_of('0') != std::string_view::npos;
}

// The status report of a unit, with LANG and TZ fixed; nullopt when
// systemctl was killed or could not run.
std::optional<std::vector<std::string>> status_report(std::string_view service) {
  std::string unit = unit_name(service);
  if (!is_valid_unit_name(unit)) return std::nullopt;
  // Must stay alive until the capture below has returned; its destructor puts the variables back
  // on every way out.
  QueryEnvironment env;
  auto run = _capture_systemctl(command({kStatusCommand, kStatusOption, kEndOfOptions, unit}));
  // A non-zero exit is not refused: systemctl status exits that way for a stopped unit and still
  // prints its report.
  if (run.status < 0 || killed_by_signal(run.status)) return std::nullopt;
  return split_lines(run.output);
}

}  // namespace

// The list is built on the first call and lives until the process ends, so callers may keep the
// reference.
const std::vector<std::string>& needs_systemd_show_keys() {
  static const std::vector<std::string> keys = {
      "LoadState", "ActiveState", "SubState",     "MainPID",       "FragmentPath",  "PIDFile",
      "Type",      "KillMode",    "ExecMainCode", "UnitFileState", "ExecMainStatus"};
  return keys;
}

const std::vector<std::string>& unit_state_keys() {
  static const std::vector<std::string> keys = {"LoadState", "ActiveState", "SubState",    "Job",
                                                "MainPID",   "KillMode",    "ControlGroup", "NRestarts",
                                                "ExecMainPID", "ExecStop",  "TimeoutStopUSec"};
  return keys;
}

bool exited_ok(int wait_status) {
  return wait_status >= 0 && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

std::string unit_name(std::string_view service) {
  return ServiceManager::Manager::Systemd::unit_name(service);
}

// Callers pass the full unit name, so the limit includes the suffix: with the 8 characters of
// ".service" added, a service name may have up to 247. An empty service name becomes ".service"
// and is refused by the leading-dot test. A '/' is not among the accepted characters, so paths are
// refused as well.
bool is_valid_unit_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxUnitName) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == ':' || c == '-' || c == '_' || c == '.' || c == '@' || c == '\\';
    if (!ok) return false;
  }
  return name.front() != '-' && name.front() != '.';
}

std::string property(const UnitProperties& record, std::string_view key) {
  auto it = record.find(std::string(key));
  return it == record.end() ? std::string() : it->second;
}

CapturedRun _capture_systemctl(const std::vector<std::string>& words) {
  CapturedRun result;
  // Without an executable tool the result keeps its defaults, status -1 and no output, which
  // callers read as no answer.
  if (::access(gl_systemctl_binary.c_str(), X_OK) != 0) return result;
  std::vector<std::string> argv{gl_systemctl_binary};
  argv.insert(argv.end(), words.begin(), words.end());
  result.output = SafeRun::Simple::saferunnoerror(argv).value_or("");
  // Read directly after the run, since the next child to end would replace the status.
  result.status = SafeRun::last_child_status();
  return result;
}

int _run_systemctl(const std::vector<std::string>& words) {
  if (::access(gl_systemctl_binary.c_str(), X_OK) != 0) return -1;
  SafeRun::Options options;
  options.program = gl_systemctl_binary;
  options.args = words;
  // Descriptors 1 and 2 are our own standard output and error, so the user sees what systemctl
  // prints.
  options.stdout_ = SafeRun::Descriptor{1};
  options.stderr_ = SafeRun::Descriptor{2};
  options.keep_env = true;
  SafeRun::Object run(std::move(options));
  if (!run.child_pid()) return -1;
  // A run that started but reports no CHILD_ERROR() counts as status 0; -1 is kept for a run that
  // never started.
  return run.CHILD_ERROR().value_or(0);
}

namespace {

// The listing of KEYS of the unit of SERVICE, parsed into a record.
UnitProperties list_properties(std::string_view service, const std::vector<std::string>& keys) {
  UnitProperties record;
  std::string unit = unit_name(service);
  if (!is_valid_unit_name(unit)) return record;
  // Builds "show -p LoadState -p ActiveState ... -- NAME.service", with one "-p" for each key.
  std::vector<std::string> words{std::string(kShowCommand)};
  for (const auto& key : keys) {
    words.emplace_back(kPropertyOption);
    words.push_back(key);
  }
  words.emplace_back(kEndOfOptions);
  words.push_back(unit);

  QueryEnvironment env;
  auto run = _capture_systemctl(words);
  // As with the status report, a plain non-zero exit does not discard what was printed.
  if (run.status < 0 || killed_by_signal(run.status)) return record;
  for (const auto& line : split_lines(run.output)) {
    if (line.empty()) continue;
    size_t eq = line.find('=');
    // A line without '=' becomes a key with an empty value, because substr() with npos takes the
    // whole line.
    std::string key = line.substr(0, eq);
    std::string value;
    if (eq != std::string::npos) {
      // The value ends at a second '=': "ExecStop={ path=/bin/x ; ... }" is stored as "{ path".
      // Callers must not expect the full text of such a property.
      size_t next = line.find('=', eq + 1);
      value = line.substr(eq + 1, next == std::string::npos ? std::string::npos : next - eq - 1);
    }
    bool good = !key.empty();
    for (char c : key) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '_')) {
        good = false;
      }
    }
    // Lines whose key is empty or holds anything but letters, digits and '_' are dropped. When a
    // key is repeated, the last line wins.
    if (good) record[key] = value;
  }
  return record;
}

}  // namespace

UnitProperties get_service_info_via_systemd(std::string_view service) {
  return list_properties(service, needs_systemd_show_keys());
}

UnitProperties get_unit_state_via_systemd(std::string_view service) {
  return list_properties(service, unit_state_keys());
}

std::optional<UnitProperties> has_service_via_systemd(std::string_view service) {
  if (service.empty()) return std::nullopt;
  auto record = get_service_info_via_systemd(service);
  // No answer at all: systemd is not running here, or systemctl failed.
  if (record.empty()) return std::nullopt;
  if (property(record, "LoadState") == kStateNotFound) return std::nullopt;
  std::string fragment = property(record, "FragmentPath");
  // A unit without a fragment path is accepted. One with a path must lie under a listed location:
  // "/etc/systemd/system/a.service" is known, while "/run/systemd/generator.late/a.service", where
  // units generated from init scripts live, is not.
  if (!fragment.empty()) {
    bool known = false;
    for (auto dir : kUnitFileLocations) {
      if (fragment.starts_with(dir)) known = true;
    }
    if (!known) return std::nullopt;
  }
  return record;
}

// Tries the cheapest source first: the caller's record, a query for MainPID alone, a full record,
// the control group of a unit whose main process has exited, and last the unit's pid file. A
// failed step falls through to the next, so nullopt means that none of them gave a pid.
std::optional<std::string> get_pid_via_systemd(std::string_view service,
                                               const UnitProperties* given) {
  std::string unit = unit_name(service);
  if (!is_valid_unit_name(unit)) return std::nullopt;
  // A record the caller has just read already holds the main pid of a
  // running unit: no second listing for the same answer.
  if (given && property(*given, "LoadState") == kStateLoaded &&
      property(*given, "ActiveState") == kStateActive &&
      is_nonzero_number(property(*given, "MainPID"))) {
    return property(*given, "MainPID");
  }
  auto run = _capture_systemctl(command({kShowCommand, kPropertyOption, "MainPID",
                                         kEndOfOptions, unit}));
  if (exited_ok(run.status) && !run.output.empty()) {
    std::string text = run.output;
    if (text.back() == '\n') text.pop_back();
    // Accepts exactly one line: "MainPID=1234" gives "1234" from offset 8, the length of
    // "MainPID=". "MainPID=0" or extra lines lead on to the fallbacks.
    if (text.find('\n') == std::string::npos && text.starts_with("MainPID=")) {
      std::string digits = text.substr(8);
      if (is_nonzero_number(digits)) return digits;
    }
  }

  // Declared outside the block because the pointer set inside it is still used down to the pid
  // file step.
  UnitProperties queried;
  if (!given) {
    queried = get_service_info_via_systemd(service);
    given = &queried;
  }
  const UnitProperties& record = *given;
  if (property(record, "LoadState") == kStateLoaded &&
      property(record, "ActiveState") == kStateActive) {
    // Matters for a record queried just now; one from the caller with a usable MainPID has already
    // returned above.
    std::string main_pid = property(record, "MainPID");
    if (is_nonzero_number(main_pid)) return main_pid;
    if (property(record, "SubState") == kSubStateExited) {
      // A unit whose main process has gone: its first remaining process.
      auto pids = get_pids_via_systemd(service);
      if (!pids.empty()) return pids.front();
    }
  }
  // Not tied to the active state: a service started outside systemd can still be found through its
  // pid file.
  std::string pidfile = property(record, "PIDFile");
  if (!pidfile.empty()) {
    if (auto pid = ServiceManager::PidFile::is_pidfile_running(pidfile)) return std::to_string(*pid);
  }
  return std::nullopt;
}

std::vector<std::string> get_pids_via_systemd(std::string_view service) {
  static const auto cgroup_header = Pattern::compile(R"(^\s*CGroup:)");
  static const auto loaded_line = Pattern::compile(R"(^Loaded: (\w+))");
  static const auto active_line = Pattern::compile(R"(^Active: (\w+))");
  static const auto pid_entry = Pattern::compile(R"(([0-9]+)\s+)");
  std::vector<std::string> pids;
  auto lines = status_report(service);
  if (!lines) return pids;
  bool in_cgroup = false;
  for (const auto& line : *lines) {
    // Ends the scan before any text that follows the header block.
    if (is_blank_line(line)) break;
    if (!in_cgroup) {
      if (cgroup_header.search(line)) {
        in_cgroup = true;
        continue;
      }
      if (auto m = loaded_line.groups(line); m && (*m)[1] != kStateLoaded) return {};
      if (auto m = active_line.groups(line); m && (*m)[1] != kStateActive) return {};
      continue;
    }
    auto m = pid_entry.groups(line);
    // Below the CGroup line, an entry such as "1234 /usr/sbin/x" gives "1234", the first digits
    // followed by white space. The first line without such a number ends the list, and the pids
    // found so far are kept.
    if (!m) break;
    pids.push_back((*m)[1]);
  }
  return pids;
}

// For "Main PID: 1234 (code=killed, signal=KILL)" the code is "killed" and the signal "KILL". With
// "(code=exited, status=0/SUCCESS)" the code is "exited" and the signal stays unset. A running
// process shows its name in the brackets instead, which normally leaves both unset.
CodeAndSignal get_code_and_signal_via_systemd(std::string_view service) {
  static const auto active_line = Pattern::compile(R"(^[ \t]*Active:[ \t]*(\S+))");
  static const auto main_pid_line = Pattern::compile(R"(^[ \t]*Main PID:[ \t]*[0-9]+[ \t]*([^\)]+))");
  static const auto code_word = Pattern::compile(R"(code=([^, ]+))");
  static const auto signal_word = Pattern::compile(R"(signal=([^, ]+))");
  CodeAndSignal result;
  auto lines = status_report(service);
  if (!lines) return result;
  for (const auto& line : *lines) {
    if (is_blank_line(line)) break;
    if (auto m = active_line.groups(line)) {
      result.active_state = (*m)[1];
    } else if (auto m = main_pid_line.groups(line)) {
      const std::string& rest = (*m)[1];
      auto code = code_word.groups(rest);
      auto sig = signal_word.groups(rest);
      result.code = code ? std::optional<std::string>((*code)[1]) : std::nullopt;
      result.signal = sig ? std::optional<std::string>((*sig)[1]) : std::nullopt;
    }
  }
  return result;
}

std::optional<std::string> get_status_via_systemd(std::string_view service) {
  auto record = get_service_info_via_systemd(service);
  if (property(record, "LoadState") != kStateLoaded) return std::nullopt;
  return property(record, "ActiveState");
}

std::optional<std::string> stop_via_systemd(std::string_view service) {
  auto record = get_service_info_via_systemd(service);
  // An unacceptable unit name gives an empty record, so this test also keeps such a name from
  // reaching the stop command.
  if (property(record, "LoadState") != kStateLoaded) return std::nullopt;
  _run_systemctl(command({kStopCommand, kNoAskPassword, kEndOfOptions, unit_name(service)}));
  // The exit status of the stop is not used; the state read afterwards tells the caller whether it
  // worked.
  record = get_service_info_via_systemd(service);
  return property(record, "ActiveState");
}

RestartOutcome restart_via_systemd(std::string_view service) {
  RestartOutcome outcome;
  auto record = get_service_info_via_systemd(service);
  if (property(record, "LoadState") != kStateLoaded) return outcome;
  int status = _run_systemctl(
      command({kRestartCommand, kNoAskPassword, kEndOfOptions, unit_name(service)}));
  record = get_service_info_via_systemd(service);
  // Unlike property(), this keeps a missing key (nullopt) apart from one that was printed empty
  // ("").
  auto value = [&](const char* key) -> std::optional<std::string> {
    auto it = record.find(key);
    return it == record.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  // Set after a failed restart too, so the caller can report the state in which the unit was left.
  outcome.active_state = value("ActiveState");
  // Killed by a signal, or a non-zero exit: the restart failed.
  if (exited_ok(status)) outcome.main_pid = value("MainPID");
  return outcome;
}

}  // namespace Zembra::SvcBounce::Systemd
