/*
 * Implements the common part of the service objects: attributes filled on demand, and the way from
 * command words to an action. run_from_argv parses the words, sets up the output object, verbosity
 * and exception parameters, then calls stop, restart, reload, check or status, turning a false
 * answer of the first three into an exception. check builds on status, and status on
 * get_status_string, where an empty text means that the service is down. BUILD takes the run lock,
 * which the destructor releases only in the process that created the object. A registry maps class
 * names to constructors.
 */
#include "servicemanager/base.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <time.h>

#include <fmt/format.h>

#include "base/string_func.h"
#include "binaries/binaries.h"
#include "data/load_module.h"
#include "config/load_zq_conf.h"
#include "logging/logger.h"
#include "os/os.h"
#include "data/pattern.h"
#include "services/enabled.h"
#include "servicemanager/manager_choice.h"
#include "servicemanager/run_context.h"

namespace Zembra::ServiceManager {

namespace {

constexpr const char* kSuperuser = "root";
constexpr const char* kBuildDebugMessage = "Service object built.";
// The placeholders take the action word and the service name, in that order.
constexpr const char* kNotRootRefusal = "Only root can {} {}: nothing was done.";
// Returned as a status text, so it must not be empty: an empty text would report the service as
// down.
constexpr const char* kNotCheckableText = "The system cannot check the status of “{}”.\n";
// Debug line: "[+" elapsed "s] " and the parts joined by one space.
constexpr const char* kDebugFrameOpen = "[+";
constexpr const char* kDebugFrameClose = "s]";
constexpr char kDebugSeparator = ' ';
// The check line: lead-in, service, text, separator and message, closing.
constexpr const char* kCheckLeadIn = "Service check: ";
constexpr const char* kCheckIsUp = " is up";
constexpr const char* kCheckSeparator = ": ";
constexpr const char* kCheckClosing = ".\n";
constexpr const char* kBinaryNotFoundNoError = "The file is not executable.";
// Text that follows a method word in a status text when that check found
// the service.
constexpr const char* kIsUpViaPattern = "\\b";

// Plain-text outcome kind and the unknown-service kind live with the
// command; the nine outcomes are the registered Services:: kinds.
constexpr const char* kStartError = "Services::StartError";
constexpr const char* kRestartError = "Services::RestartError";
constexpr const char* kReloadError = "Services::ReloadError";
constexpr const char* kStopError = "Services::StopError";
constexpr const char* kDown = "Services::Down";
constexpr const char* kDisabled = "Services::Disabled";
constexpr const char* kNotConfigured = "Services::NotConfigured";
constexpr const char* kNotInstalled = "Services::NotInstalled";
constexpr const char* kBinaryNotFound = "Services::BinaryNotFound";
constexpr const char* kNotAllowed = "Services::NotAllowed";

// Shared by the whole process, so debug lines of different service objects count their seconds
// from the same first line.
bool g_have_debug_start = false;
double g_debug_start = 0;

// Reads the wall clock, so setting the system time during a run shifts the elapsed seconds in the
// debug lines. The value serves no other purpose here.
double hires_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The logger shared by every caller with the default options.

std::vector<std::string> split_words(const std::string& text) {
  // Splits at any run of whitespace and knows no quoting, so an argument that contains a space
  // cannot be passed in an option value. Blank text gives an empty list.
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// Takes the leading number and ignores what follows, so "80x" gives 80. Text without a leading
// number, and a number too large for int, give 0 rather than an exception.
int to_int(const std::string& text) {
  try {
    size_t used = 0;
    int v = std::stoi(text, &used);
    return v;
  } catch (...) {
    return 0;
  }
}

using StringFunc::lower;


// The map is created on first use, so a class that registers itself during static initialization
// finds it ready, whatever order the source files are initialized in.
std::map<std::string, ServiceClassConstructor>& class_registry() {
  static std::map<std::string, ServiceClassConstructor> r;
  return r;
}

}  // namespace

// ----- construction -----

Base::Base() { pid_ = ::getpid(); }

// Fills these two attributes ahead of their first read, but leaves alone a value that is already
// present, such as one stored by _apply_options.
void Base::_fill_at_construction() {
  if (!has_single_pid_.present) _store(has_single_pid_, _build_has_single_pid());
  if (!processowner_.present) _store(processowner_, _build_processowner());
}

Base::~Base() {
  // After a fork the child has a copy of this object, with a different process number. Without the
  // comparison the child's copy would release the lock that the parent still relies on.
  if (pid_ == ::getpid() && lock_.present && lock_.value) {
    // An exception that leaves a destructor ends the program, so a failed release is swallowed.
    try {
      lock_.value->release();
    } catch (...) {
    }
  }
}

void Base::_apply_options(const Options& o) {
  // Values arrive as text and are converted to the type of the attribute. Stored this way they
  // count as present, so the builder is not needed for them. For the two restart attempt options
  // an empty value stores "no number" instead of 0.
  for (const auto& [name, value] : o) {
    if (name == "service") _store(service_, value);
    else if (name == "service_override") _store(service_override_, value);
    else if (name == "service_name") _store(service_name_, value);
    else if (name == "service_to_suspend") _store(service_to_suspend_, value);
    else if (name == "service_binary") _store(service_binary_, value);
    else if (name == "service_package") _store(service_package_, split_words(value));
    else if (name == "pidfile") _store(pidfile_, value);
    else if (name == "ports") {
      // Ports are separated by whitespace: "80 443" becomes 80 and 443, and a word that is no
      // number becomes 0.
      std::vector<int> ports;
      for (const auto& w : split_words(value)) ports.push_back(to_int(w));
      _store(ports_, ports);
    } else if (name == "processowner") _store(processowner_, value);
    else if (name == "command_line_regex") _store(command_line_regex_, value);
    else if (name == "has_single_pid") _store(has_single_pid_, to_int(value));
    else if (name == "is_zembra_service") _store(is_zembra_service_, to_int(value));
    else if (name == "pid_exe") _store(pid_exe_, value);
    else if (name == "startup_args") _store(startup_args_, std::optional(split_words(value)));
    else if (name == "restart_args") _store(restart_args_, std::optional(split_words(value)));
    else if (name == "shutdown_args") _store(shutdown_args_, std::optional(split_words(value)));
    else if (name == "doomed_rules") _store(doomed_rules_, split_words(value));
    else if (name == "not_configured_reason") _store(not_configured_reason_, value);
    else if (name == "restart_attempts")
      _store(restart_attempts_, value.empty() ? std::nullopt : std::optional(to_int(value)));
    else if (name == "current_restart_attempt")
      _store(current_restart_attempt_, value.empty() ? std::nullopt : std::optional(to_int(value)));
    else if (name == "startup_timeout") _store(startup_timeout_, double(to_int(value)));
    else if (name == "status_wait_timeout") _store(status_wait_timeout_, double(to_int(value)));
    else if (name == "suspend_time") _store(suspend_time_, to_int(value));
    else if (name == "support_reload") _store(support_reload_, to_int(value));
    else if (name == "is_configured") _store(is_configured_, to_int(value));
    else if (name == "can_check_service_status") _store(can_check_service_status_, to_int(value));
    else if (name == "graceful_by_default") _store(graceful_by_default_, to_int(value));
    else if (name == "block_fresh_install") _store(block_fresh_install_, to_int(value));
    else if (name == "call_with_force") _store(call_with_force_, to_int(value));
    else if (name == "disable_output_partial") _store(disable_output_partial_, to_int(value));
    else if (name == "verbose") _store(verbose_, to_int(value));
    else if (name == "service_argv_action") _store(service_argv_action_, value);
    else if (name == "_pretend_not_called_from_restart")
      _store(pretend_not_called_from_restart_, to_int(value));
    else if (name == "is_enabled") _store(is_enabled_, to_int(value));
    // Any other name is not an attribute and is ignored.
  }
}

// Runs its steps in a fixed order, with the search path set before the lock is taken. The debug
// line appears only if the verbose option was already applied.
void Base::BUILD() {
  debug(kBuildDebugMessage);
  RunContext::restart_library().setuppath();
  // Called for its effect: the first read takes the lock now instead of at some later action, and
  // a lock that cannot be taken makes BUILD throw.
  lock();
}

// ----- attributes -----

const std::string& Base::service() { return _lazy(service_, [this] { return _build_service(); }); }
void Base::set_service(std::string v) { _store(service_, std::move(v)); }
// Has to be set before service_name is first read, because the name is derived from it then and a
// later override does not change a name already stored.
const std::string& Base::service_override() {
  return _lazy(service_override_, [this] { return _build_service_override(); });
}
void Base::set_service_override(std::string v) { _store(service_override_, std::move(v)); }
const std::string& Base::service_name() {
  return _lazy(service_name_, [this] { return _build_service_name(); });
}
const std::string& Base::service_to_suspend() {
  return _lazy(service_to_suspend_, [this] { return _build_service_to_suspend(); });
}
void Base::set_service_to_suspend(std::string v) { _store(service_to_suspend_, std::move(v)); }
const std::string& Base::service_binary() {
  return _lazy(service_binary_, [this] { return _build_service_binary(); });
}
void Base::set_service_binary(std::string v) { _store(service_binary_, std::move(v)); }
const std::vector<std::string>& Base::service_package() {
  return _lazy(service_package_, [this] { return _build_service_package(); });
}
void Base::set_service_package(std::vector<std::string> v) { _store(service_package_, std::move(v)); }
const std::string& Base::pidfile() { return _lazy(pidfile_, [this] { return _build_pidfile(); }); }
void Base::set_pidfile(std::string v) { _store(pidfile_, std::move(v)); }
const std::vector<int>& Base::ports() { return _lazy(ports_, [this] { return _build_ports(); }); }
void Base::set_ports(std::vector<int> v) { _store(ports_, std::move(v)); }
const std::string& Base::processowner() {
  return _lazy(processowner_, [this] { return _build_processowner(); });
}
void Base::set_processowner(std::string v) { _store(processowner_, std::move(v)); }
const std::string& Base::command_line_regex() {
  return _lazy(command_line_regex_, [this] { return _build_command_line_regex(); });
}
int Base::has_single_pid() { return _lazy(has_single_pid_, [this] { return _build_has_single_pid(); }); }
int Base::is_zembra_service() {
  return _lazy(is_zembra_service_, [this] { return _build_is_zembra_service(); });
}
const std::string& Base::pid_exe() { return _lazy(pid_exe_, [this] { return _build_pid_exe(); }); }
void Base::set_pid_exe(std::string v) { _store(pid_exe_, std::move(v)); }
const std::optional<std::vector<std::string>>& Base::startup_args() {
  return _lazy(startup_args_, [this] { return _build_startup_args(); });
}
// Wraps the list in an optional, so an empty list given here still counts as arguments that were
// set, unlike an empty optional, which says that there are none. The restart and shutdown
// arguments work the same way.
void Base::set_startup_args(std::vector<std::string> v) { _store(startup_args_, std::optional(std::move(v))); }
const std::optional<std::vector<std::string>>& Base::restart_args() {
  return _lazy(restart_args_, [this] { return _build_restart_args(); });
}
void Base::set_restart_args(std::vector<std::string> v) { _store(restart_args_, std::optional(std::move(v))); }
const std::optional<std::vector<std::string>>& Base::shutdown_args() {
  return _lazy(shutdown_args_, [this] { return _build_shutdown_args(); });
}
void Base::set_shutdown_args(std::vector<std::string> v) {
  _store(shutdown_args_, std::optional(std::move(v)));
}
const std::vector<std::string>& Base::doomed_rules() {
  return _lazy(doomed_rules_, [this] { return _build_doomed_rules(); });
}
void Base::set_doomed_rules(std::vector<std::string> v) { _store(doomed_rules_, std::move(v)); }
const std::string& Base::not_configured_reason() {
  return _lazy(not_configured_reason_, [this] { return _build_not_configured_reason(); });
}
void Base::set_not_configured_reason(std::string v) { _store(not_configured_reason_, std::move(v)); }
const std::optional<int>& Base::restart_attempts() {
  return _lazy(restart_attempts_, [this] { return _build_restart_attempts(); });
}
// Can only store a number; going back to "no number" is possible through an empty option value in
// _apply_options.
void Base::set_restart_attempts(int v) { _store(restart_attempts_, std::optional(v)); }
// Without a set value the answer is an empty optional, so a caller can tell "attempt unknown" from
// attempt 0.
const std::optional<int>& Base::current_restart_attempt() {
  return _lazy(current_restart_attempt_, [] { return std::optional<int>(); });
}
void Base::set_current_restart_attempt(int v) { _store(current_restart_attempt_, std::optional(v)); }
double Base::startup_timeout() {
  return _lazy(startup_timeout_, [this] { return _build_startup_timeout(); });
}
double Base::status_wait_timeout() {
  return _lazy(status_wait_timeout_, [this] { return _build_status_wait_timeout(); });
}
int Base::suspend_time() { return _lazy(suspend_time_, [this] { return _build_suspend_time(); }); }
void Base::set_suspend_time(int v) { _store(suspend_time_, v); }
int Base::support_reload() { return _lazy(support_reload_, [this] { return _build_support_reload(); }); }
int Base::is_configured() { return _lazy(is_configured_, [this] { return _build_is_configured(); }); }
void Base::set_is_configured(int v) { _store(is_configured_, v); }
int Base::can_check_service_status() {
  return _lazy(can_check_service_status_, [this] { return _build_can_check_service_status(); });
}
void Base::set_can_check_service_status(int v) { _store(can_check_service_status_, v); }
int Base::graceful_by_default() {
  return _lazy(graceful_by_default_, [this] { return _build_graceful_by_default(); });
}
void Base::set_graceful_by_default(int v) { _store(graceful_by_default_, v); }
int Base::block_fresh_install() {
  return _lazy(block_fresh_install_, [this] { return _build_block_fresh_install(); });
}
void Base::set_block_fresh_install(int v) { _store(block_fresh_install_, v); }
int Base::call_with_force() { return _lazy(call_with_force_, [] { return 0; }); }
void Base::set_call_with_force(int v) { _store(call_with_force_, v); }
int Base::disable_output_partial() {
  return _lazy(disable_output_partial_, [this] { return _build_disable_output_partial(); });
}
void Base::set_disable_output_partial(int v) { _store(disable_output_partial_, v); }
int Base::verbose() { return _lazy(verbose_, [] { return 0; }); }
void Base::set_verbose(int v) { _store(verbose_, v); }
const std::string& Base::service_argv_action() {
  return _lazy(service_argv_action_, [] { return std::string(); });
}
void Base::set_service_argv_action(std::string v) { _store(service_argv_action_, std::move(v)); }
int Base::_pretend_not_called_from_restart() {
  return _lazy(pretend_not_called_from_restart_, [] { return 0; });
}
void Base::set__pretend_not_called_from_restart(int v) { _store(pretend_not_called_from_restart_, v); }
// Returns the slot directly, without a builder: it holds nothing until status or the setter has
// stored a text, and reading it does not start a check.
const std::optional<std::string>& Base::service_status() { return service_status_.value; }
void Base::set_service_status(std::optional<std::string> v) { _store(service_status_, std::move(v)); }
int Base::is_enabled() { return _lazy(is_enabled_, [this] { return _build_is_enabled(); }); }
void Base::set_is_enabled(int v) { _store(is_enabled_, v); }
// A null pointer is a valid answer here and means that this process needs no lock of its own, so
// callers have to test it before use.
const std::shared_ptr<RunLock>& Base::lock() { return _lazy(lock_, [this] { return _build_lock(); }); }
void Base::set_lock(std::shared_ptr<RunLock> v) { _store(lock_, std::move(v)); }
// The manager is chosen on the first call and kept for the life of the object. The result is
// dereferenced without a test, so _build_service_manager must return an object.
ManagerInterface& Base::service_manager() {
  return *_lazy(service_manager_, [this] { return _build_service_manager(); });
}

// Tells whether an attribute already has a value without running its builder, which a call of the
// getter would do. An attribute added to the class needs a line here too, since an unknown name
// just gives false.
bool Base::is_present(const std::string& a) const {
  static const std::map<std::string, bool Base::*> dummy;
  if (a == "service") return service_.present;
  if (a == "service_override") return service_override_.present;
  if (a == "service_name") return service_name_.present;
  if (a == "service_to_suspend") return service_to_suspend_.present;
  if (a == "service_binary") return service_binary_.present;
  if (a == "service_package") return service_package_.present;
  if (a == "pidfile") return pidfile_.present;
  if (a == "ports") return ports_.present;
  if (a == "processowner") return processowner_.present;
  if (a == "command_line_regex") return command_line_regex_.present;
  if (a == "has_single_pid") return has_single_pid_.present;
  if (a == "is_zembra_service") return is_zembra_service_.present;
  if (a == "pid_exe") return pid_exe_.present;
  if (a == "startup_args") return startup_args_.present;
  if (a == "restart_args") return restart_args_.present;
  if (a == "shutdown_args") return shutdown_args_.present;
  if (a == "doomed_rules") return doomed_rules_.present;
  if (a == "not_configured_reason") return not_configured_reason_.present;
  if (a == "restart_attempts") return restart_attempts_.present;
  if (a == "current_restart_attempt") return current_restart_attempt_.present;
  if (a == "startup_timeout") return startup_timeout_.present;
  if (a == "status_wait_timeout") return status_wait_timeout_.present;
  if (a == "suspend_time") return suspend_time_.present;
  if (a == "support_reload") return support_reload_.present;
  if (a == "is_configured") return is_configured_.present;
  if (a == "can_check_service_status") return can_check_service_status_.present;
  if (a == "graceful_by_default") return graceful_by_default_.present;
  if (a == "block_fresh_install") return block_fresh_install_.present;
  if (a == "call_with_force") return call_with_force_.present;
  if (a == "disable_output_partial") return disable_output_partial_.present;
  if (a == "verbose") return verbose_.present;
  if (a == "service_argv_action") return service_argv_action_.present;
  if (a == "_pretend_not_called_from_restart") return pretend_not_called_from_restart_.present;
  if (a == "service_status") return service_status_.present;
  if (a == "is_enabled") return is_enabled_.present;
  if (a == "lock") return lock_.present;
  if (a == "service_manager") return service_manager_.present;
  if (a == "zqconf") return zqconf_.present;
  if (a == "logger") return logger_.present;
  // The process number is set in the constructor, so it is present in any object.
  if (a == "_pid") return true;
  return false;
}

// ----- builders -----

std::string Base::_build_service() {
  static const std::string prefix = "Zembra::ServiceManager::Services::";
  std::string cls = class_name();
  // The service name is the rest of the class name in lower case: a class Exim below the prefix
  // gives "exim". A class elsewhere, or a name that is only the prefix, gives an empty service.
  if (cls.size() > prefix.size() && cls.compare(0, prefix.size(), prefix) == 0)
    return lower(cls.substr(prefix.size()));
  return "";
}

std::string Base::_build_service_name() {
  const std::string& o = service_override();
  // An override of "0" counts as no override, the same as an empty one.
  if (!o.empty() && o != "0") return o;
  return service();
}

std::string Base::_build_service_to_suspend() { return service(); }

std::string Base::_build_service_binary() {
  std::string name = lower(service());
  // Without a service there is nothing to look up, so the lookup is not asked for an empty tool
  // name.
  if (name.empty()) return "";
  try {
    return Binaries::path(name);
  } catch (...) {
    return "";  // a tool that the lookup does not know: none
  }
}

std::string Base::_build_processowner() { return kSuperuser; }

int Base::_build_is_enabled() {
  // 1 enabled, 0 disabled, -1 undetermined (counts as enabled).
  return Services::Enabled::is_enabled(service()) ? 1 : 0;
}

std::shared_ptr<RunLock> Base::_build_lock() {
  // Under init, and for callers other than root, there is no lock, and this is no error.
  if (RunContext::parent_is_init() || ::geteuid() != 0) return nullptr;
  // A class that yields no service name still gets a lock, which it shares with other such classes
  // because the placeholder is the same.
  std::string name = service().empty() ? std::string(kLockPlaceholderName) : service();
  auto lock = RunContext::restart_library().new_lock(name);
  // Going on without the lock would let two runs change the same service at once, so a refusal
  // stops the work here.
  if (!lock) throw std::runtime_error(fmt::format("The run lock of “{}” could not be taken.", name));
  return lock;
}

std::string Base::_get_systemd_name(const std::string& name) {
  auto map = OS::systemd_service_name_map();
  auto it = map.find(name);
  // A name that is missing from the map, or mapped to empty text, is used as it stands.
  return it != map.end() && !it->second.empty() ? it->second : name;
}

const Config::SharedConfig& Base::zqconf() {
  return _lazy(zqconf_, [] { return Config::LoadZqConf::loadzqconf_not_copy(); });
}

const std::shared_ptr<Logger>& Base::logger() {
  return _lazy(logger_, [] { return Logger::create(); });
}

std::shared_ptr<ManagerInterface> Base::_build_service_manager() { return ManagerChoice::choose(*this); }

// ----- messages -----

// Texts of the service object's output may carry a tool's output: shown as
// text, with their lines kept.
void Base::output(const std::string& text) {
  // The output object is first set by whoever uses this class, for example run_from_argv, and
  // writing before that is a programming error, hence logic_error.
  if (!output_obj) throw std::logic_error("The service object has no output object.");
  output_obj->out(StringFunc::escape_control_characters(text, StringFunc::LineBreaks::Keep), Output::SOURCE_LOCAL,
                  Output::COMPLETE_MESSAGE);
}

void Base::output_partial(const std::string& text) {
  // Tested before the output object, so with partial output disabled this call is harmless even
  // when no output object was set.
  if (disable_output_partial()) return;
  if (!output_obj) throw std::logic_error("The service object has no output object.");
  output_obj->out(StringFunc::escape_control_characters(text, StringFunc::LineBreaks::Keep), Output::SOURCE_LOCAL,
                  Output::PARTIAL_MESSAGE);
}

// In debug mode the message gets the same frame with elapsed seconds as other debug lines, so the
// log reads as one timeline.
void Base::info(const std::string& message) {
  if (is_debug_enabled()) return debug(message);
  logger()->info(message);
}

void Base::warn(const std::string& message) {
  // The debug path writes through the logger's info method, so in debug mode a warning appears as
  // a debug line and not as a warning.
  if (is_debug_enabled()) return debug(message);
  logger()->warn(message);
}

// Only the value 2 turns debugging on; 1 is merely verbose.
bool Base::is_debug_enabled() { return verbose() == 2; }

void Base::debug(const std::vector<std::string>& parts) {
  if (!is_debug_enabled()) return;
  double now = hires_time();
  // The first debug line of the process sets the zero point, so it reads "[+0.00s]".
  if (!g_have_debug_start) {
    g_have_debug_start = true;
    g_debug_start = now;
  }
  // Two decimals with a width of at least four: 3.456 seconds gives "[+3.46s]", and 12.5 seconds
  // gives "[+12.50s]".
  std::string line = fmt::format("{}{:4.2f}{}", kDebugFrameOpen, now - g_debug_start, kDebugFrameClose);
  for (const auto& p : parts) {
    line += kDebugSeparator;
    line += p;
  }
  logger()->info(line);
}

// Like the other _generate functions below, this one throws and does not return, so callers need
// no return statement after it.
void Base::_generate_start_exception(ExceptionParams p) { throw Exception::create(kStartError, std::move(p)); }
void Base::_generate_restart_exception(ExceptionParams p) {
  throw Exception::create(kRestartError, std::move(p));
}
void Base::_generate_stop_exception(ExceptionParams p) {
  // Not among the outcomes that the exception engine ships with.
  if (!Exception::kind_exists(kStopError)) {
    // Registered on first use only; the test above keeps a second failure to stop from registering
    // the kind again. The text takes the service from the parameters, so they need a "service"
    // entry.
    Exception::register_kind(kStopError, "Services", "The service “{service}” failed to stop.");
  }
  throw Exception::create(kStopError, std::move(p));
}
void Base::_generate_reload_exception(ExceptionParams p) {
  throw Exception::create(kReloadError, std::move(p));
}
void Base::_generate_is_down_exception(ExceptionParams p) {
  // The suppressor is held just while the exception is being created and is dropped before the
  // throw, so that exceptions raised later are not affected by it.
  auto suppressor = Exception::get_stack_trace_suppressor();
  Exception e = Exception::create(kDown, std::move(p));
  suppressor.reset();
  throw e;
}
void Base::_generate_disabled_exception(ExceptionParams p) { throw Exception::create(kDisabled, std::move(p)); }
void Base::_generate_not_configured_exception(ExceptionParams p) {
  // Fills in the reason only when the caller passed none; a reason given as empty text is kept.
  if (!p.count("reason")) p["reason"] = not_configured_reason();
  throw Exception::create(kNotConfigured, std::move(p));
}
void Base::_generate_not_installed_exception(ExceptionParams p) {
  throw Exception::create(kNotInstalled, std::move(p));
}
void Base::_generate_binary_not_found_exception(ExceptionParams p) {
  if (!p.count("path")) p["path"] = service_binary();
  // The index operator creates a missing entry as empty text, so a missing error and an empty one
  // both get the default text.
  if (p["error"].empty()) p["error"] = kBinaryNotFoundNoError;
  throw Exception::create(kBinaryNotFound, std::move(p));
}
// Returns the exception instead of throwing it, for a caller that wants to keep or pass it on;
// _no_roles_exception is the throwing form.
Exception Base::_make_no_roles_exception() {
  return Exception::create(kNotAllowed, {{"service", service_name()}});
}
void Base::_no_roles_exception() { throw _make_no_roles_exception(); }

void Base::_exit(int status) { ::Zembra::exit_run(status); }

// ----- action dispatch -----

void Base::run_from_argv(const std::vector<std::string>& words) {
  auto& argv = RunContext::argv();
  // parseargv takes no parameter and reads the shared word list, so the words are put there for
  // the call and the old list is put back afterwards, also when parsing throws.
  std::vector<std::string> saved = argv;
  argv = words;
  ParsedOptions opts;
  try {
    opts = RunContext::restart_library().parseargv();
  } catch (...) {
    argv = saved;
    throw;
  }
  argv = saved;

  // These words are looked for in the raw list and come after parsing, so a non-graceful word wins
  // over what the parser put into graceful.
  auto has_word = [&](const char* w) { return std::find(words.begin(), words.end(), w) != words.end(); };
  if (has_word(kNonGracefulWord)) opts.graceful = false;
  for (const char* f : kForceWords)
    if (has_word(f)) set_call_with_force(1);
  // Must be in place before an action runs, since output throws while there is no output object.
  output_obj = RunContext::restart_library().get_formatted_output_object(words);
  set_verbose(opts.verbose);
  // Only a text made up entirely of digits is accepted; anything else leaves the current attempt
  // as it was. The given number counts from 1 and the stored one from 0, so "3" is stored as 2.
  if (opts.restart_attempts && !opts.restart_attempts->empty() &&
      std::all_of(opts.restart_attempts->begin(), opts.restart_attempts->end(),
                  [](char c) { return c >= '0' && c <= '9'; })) {
    set_current_restart_attempt(to_int(*opts.restart_attempts) - 1);
  }
  // Replaces the parameters of an earlier run; status and the failure exceptions below use them.
  exception_params = {{"service", service()}};

  if (!opts.check && !opts.status) {
    // Only root changes a service's state: another caller would get as far
    // as a signal or a script that fails, and be told what did not happen.
    const char* change = opts.restart == -1                     ? "stop"
                         : opts.restart == 1                    ? "restart"
                         : opts.restart == -2 && support_reload() ? "reload"
                                                                  : nullptr;
    // The test comes before any action starts. A reload that the service does not support has no
    // action word, so it passes this test, matches no branch below and returns with nothing done.
    if (change && ::geteuid() != 0) {
      throw std::runtime_error(fmt::format(fmt::runtime(kNotRootRefusal), change, service_name()));
    }
    if (opts.restart == -1) {
      // Stored before the call, so that code run by the action can read which action was asked
      // for. The other branches do the same.
      set_service_argv_action(kActionStop);
      // A stop that leaves the service running is a failure, not a success.
      if (!stop()) _generate_stop_exception(exception_params);
    } else if (opts.restart == 1) {
      set_service_argv_action(kActionRestart);
      // The graceful choice is handed over as an argument and is not kept in the object.
      if (!restart(RestartOptions{opts.graceful})) _generate_restart_exception(exception_params);
    } else if (opts.restart == -2 && support_reload()) {
      set_service_argv_action(kActionReload);
      if (!reload()) _generate_reload_exception(exception_params);
    }
    return;
  }
  // When both check and status are asked for, check wins and the plain status text is not printed.
  if (opts.check) {
    set_service_argv_action(kActionCheck);
    auto [result, message] = check_with_message();
    // A service that is down does not get this far, because status throws inside the check. A
    // result of 0 therefore comes from a check that found a status text and still said no; nothing
    // is printed then.
    if (result) {
      // Drops one trailing newline, so the closing full stop lands on the same line. For exim with
      // the message "exim runs" and a newline, the output is "Service check: exim is up: exim
      // runs."
      if (!message.empty() && message.back() == '\n') message.pop_back();
      std::string line = kCheckLeadIn + service() + kCheckIsUp;
      if (!message.empty()) line += kCheckSeparator + message;
      line += kCheckClosing;
      std::fputs(line.c_str(), stdout);
      std::fflush(stdout);
    }
    return;
  }
  set_service_argv_action(kActionStatus);
  // Throws when the service is down, so nothing is printed in that case and the caller gets the
  // exception.
  std::string text = status();
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

// Returns a text that is not empty or throws; there is no empty result for callers to test.
std::string Base::status() {
  bool in_restart = _called_from_restart();
  std::string text = get_status_string();
  // Both places are written even when the text is empty: the attribute is for readers of the
  // object, _last_status for check_with_message.
  set_service_status(text);
  _last_status = text;
  if (!text.empty()) return text;
  // Comes before the general exception, so a more precise one raised by check_sanity reaches the
  // caller instead. During a restart this step is left out.
  if (!in_restart) check_sanity();
  // When the object was not driven through run_from_argv the parameters may be empty, so a minimal
  // set with the service name is used.
  _generate_is_down_exception(exception_params.empty() ? ExceptionParams{{"service", service()}}
                                                       : exception_params);
}

int Base::check() {
  std::string text = status();
  // Runs for a service that is up as well, since status has already thrown for one that is down.
  check_sanity();
  if (service_manager().offers_check()) {
    debug("Asking the service manager to check " + service_name() + ".");
    return service_manager().check(*this, text) ? 1 : 0;
  }
  // A manager without a check of its own adds nothing, and the status text already showed that the
  // service is running.
  return 1;
}

std::pair<int, std::string> Base::check_with_message() {
  // Sets the previous text aside and clears the field, so that a text found afterwards is known to
  // come from this check. It is put back on both ways out, which keeps nested calls from
  // disturbing each other.
  std::string saved = std::move(_last_status);
  _last_status.clear();
  try {
    int result = check();
    // Uses the text that status left behind and so avoids asking twice. The second source serves a
    // check that did not go through status.
    std::string message = !_last_status.empty() ? _last_status : get_status_string();
    _last_status = std::move(saved);
    return {result, message};
  } catch (...) {
    _last_status = std::move(saved);
    throw;
  }
}

// Tries three sources in turn: the fixed text for a service that cannot be checked, the manager's
// own helper, and the library's check followed by the manager's extra text. Empty text means not
// running, and no exception is raised for it here.
std::string Base::get_status_string() {
  // The text is not empty, so status and is_up without a via word treat a service that cannot be
  // checked as running.
  if (!can_check_service_status()) return fmt::format(fmt::runtime(kNotCheckableText), service_name());
  ManagerInterface& m = service_manager();
  // A manager with its own helper replaces the whole check below, so its result is returned even
  // when it is empty.
  if (m.offers_status_helper()) return m.status_helper(*this);
  CheckServiceOptions o;
  o.service = service_name();
  o.user = processowner();
  o.pidfile = pidfile();
  const auto& args = RunContext::argv();
  // Looks in the shared word list of the process. The words passed to run_from_argv are no longer
  // there at this point, since it has put the old list back.
  if (std::find(args.begin(), args.end(), kSystemdMarkerWord) != args.end()) o.ignore_systemd = true;
  o.command_line_regex = command_line_regex();
  o.pid_exe = pid_exe();
  o.service_binary = service_binary();
  o.doomed_rules = doomed_rules();
  std::string text = RunContext::restart_library().check_service(o);
  // What the manager sees beyond the running check (the init-script
  // manager: the processes of the stray-process rules, the script's own
  // status).
  if (text.empty()) text = m.extra_status_text(*this);
  return text;
}

// Gathers the same identifying values that get_status_string passes to the library, except the pid
// file. Designated initializers must follow the order in which the struct declares its fields, so
// a reordered struct needs a change here.
PidIdentity::ServiceMarks Base::service_marks() {
  return {.service = service_name(),
          .pid_exe = pid_exe(),
          .service_binary = service_binary(),
          .command_line_regex = command_line_regex(),
          .doomed_rules = doomed_rules(),
          .processowner = processowner()};
}

// Depends on the manager, so the first read also chooses one, unless a value was set before.
int Base::_build_can_check_service_status() { return service_manager().can_see_running(*this) ? 1 : 0; }

bool Base::is_up(const IsUpOptions& options) {
  ManagerInterface& m = service_manager();
  // A manager that can answer itself decides alone, and the options go to it unchanged.
  if (m.offers_is_up()) return m.is_up(*this, options);
  // Unlike status, this path throws no Down exception for a stopped service; the empty text simply
  // becomes false.
  std::string text = get_status_string();
  // The method word is quoted, so its characters have no special meaning, and must end at a word
  // boundary: "pid" is found in "pid 12" but not in "pidfile".
  if (!options.via.empty()) return !text.empty() &&
                                  Pattern::compile(Pattern::quote(options.via) + kIsUpViaPattern).search(text);
  return !text.empty();
}

// ----- custom actions -----

bool Base::offers_method(const std::string& name) { return custom_actions().count(name) > 0; }

void Base::call_method(const std::string& name) {
  // Held in a local variable, so the iterator and the action it points to stay valid while the
  // action runs.
  auto actions = custom_actions();
  auto it = actions.find(name);
  if (it == actions.end()) throw std::logic_error(class_name() + " offers no method “" + name + "”.");
  it->second(*this);
}

// ----- class registry -----

void register_service_class(const std::string& class_name, ServiceClassConstructor ctor) {
  // A second registration under the same name replaces the constructor. The name is then made
  // known to the module loader as well.
  class_registry()[class_name] = std::move(ctor);
  LoadModule::register_module(class_name);
}

const ServiceClassConstructor* find_service_class(const std::string& class_name) {
  auto it = class_registry().find(class_name);
  // Unknown names give a null pointer. A pointer to an entry stays valid when more classes
  // register, because a map does not move its elements, but registering the same name again
  // changes what it points to.
  return it == class_registry().end() ? nullptr : &it->second;
}

}  // namespace Zembra::ServiceManager
