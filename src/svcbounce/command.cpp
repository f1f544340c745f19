#include "svcbounce/command.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "base/string_func.h"
#include "errors/carp.h"
#include "errors/exception.h"
#include "servicemanager/run_context.h"
#include "pwcache/helpers.h"
#include "pwcache/pw_disk_cache.h"
#include "output/formatted_terminal.h"
#include "output/output.h"
#include "services/env.h"
#include "services/log.h"
#include "services/log_display.h"
#include "svcbounce/bin_check.h"
#include "svcbounce/factory.h"
#include "svcbounce/help.h"
#include "svcbounce/library.h"
#include "svcbounce/lock.h"
#include "data/pattern.h"
#include "svcbounce/svcbounce.h"
#include "svcbounce/systemd.h"
#include "errors/time_local.h"
#include "errors/destruct.h"
#include "logging/logger.h"
#include "posix/open.h"
#include "saferun/in_flight.h"
#include "saferun/object.h"

namespace Zembra::SvcBounce::Command {

std::string INVOCATION_LOG = "/var/log/svcbounce_invocations.log";

namespace {

namespace RC = ServiceManager::RunContext;
using ServiceManager::Base;

constexpr const char* kNamePattern = "(?:^|/)(start|stop|svcbounce_)([\\w\\-]+)\\z";
constexpr const char* kGenericNameRefusal =
    "The restart command must be run under the name of a service (svcbounce_SERVICE, "
    "startSERVICE or stopSERVICE).";
constexpr const char* kBadNameText = "The program name must be svcbounce_, start or stop followed by a service name.";
constexpr const char* kNoServiceMessage = "No service was given.";
constexpr const char* kActionAsServiceTemplate = "“{}” is an action, not a service.";
// The parent's command line when it cannot be read or is empty.
constexpr const char* kCmdlinePlaceholder = "unknown";
constexpr char kCmdlineSeparator = Time::Local::kDefaultDelimiter[0];
// The parent's command line must not forge the brackets of the log line.
constexpr const char* kCmdlineFrom = "[]";
constexpr const char* kCmdlineTo = "()";
// Fixed pieces of the invocation line:
// "[STAMP] cmd PROGRAM ARGS called by pid PPID - CMDLINE;".
constexpr const char* kLogOpen = "[";
constexpr const char* kLogAfterStamp = "] cmd ";
constexpr const char* kLogAfterProgram = " ";
constexpr const char* kLogAfterArgs = " called by pid ";
constexpr const char* kLogAfterPpid = " - ";
constexpr const char* kLogEnd = ";\n";
// A node at the invocation log's path that is not written.
constexpr const char* kInvocationLogNotRegularWarning =
    "The invocation log “%s” is not a regular file; this run is not recorded in it.\n";
constexpr const char* kInvocationLogNotOwnedWarning =
    "The invocation log “%s” belongs to another account; this run is not recorded in it.\n";
// Outcome texts.
constexpr const char* kStatusTitle = "Service Status";
constexpr const char* kErrorTitle = "Service Error";
constexpr const char* kNoStatusText = "No status was recorded by ";
constexpr const char* kStartedText = " started successfully.";
constexpr const char* kStoppedText = " stopped successfully.";
constexpr const char* kRestartedText = " restarted successfully.";
constexpr const char* kReloadedText = " reloaded successfully.";
constexpr const char* kFailedText =
    " has failed. Contact your system administrator if the service does not automagically recover.";
// The stop of a unit whose main process was ended by TERM or KILL.
constexpr const char* kSystemdServiceArg = "--systemd-service=";
// systemd's active state and exit code of a unit whose main process a
// signal ended while the unit was stopping.
constexpr const char* kStoppingState = "deactivating";
constexpr const char* kKilledCode = "killed";
constexpr const char* kSignalledWarning = "The service's main process was ended by the signal ";
// The PHP process manager's program name and the startup log titles.
constexpr const char* kFpmProgramWord = "apache_php_fpm";
// Standard output could not be written.
constexpr const char* kOutputLostText = "The output of the run could not be written";
constexpr int kOutputLostStatus = 1;

const bool kKindsRegistered = [] {
  Exception::register_kind(kPlainTextOutcomeKind, "Services", "{message}");
  return true;
}();

std::unique_ptr<Base> g_srv;

bool contains(const std::string& s, const char* word) { return s.find(word) != std::string::npos; }

bool any_arg_equals(const std::vector<std::string>& args, const char* word) {
  for (const auto& a : args)
    if (a == word) return true;
  return false;
}

bool any_arg_contains(const std::vector<std::string>& args, const char* word) {
  for (const auto& a : args)
    if (contains(a, word)) return true;
  return false;
}


// TERM and INT end the run with 128 + the signal's number: the run in
// flight (the program a captured run started, with its process group) is
// ended first, TERM and then KILL after the runner's grace, so that nothing
// of it outlives the command; then the run lock is released.  HUP stays
// ignored, as from the first instruction on: a closed session does not cut
// a restart in two, and the daemons that the run starts inherit the ignore.
void on_ending_signal(int sig) {
  SafeRun::InFlight::end_all_from_signal_handler(SafeRun::Object::SAFEKILL_TIMEOUT);
  unlock_all_from_signal_handler();
  ::_exit(128 + sig);
}

constexpr int kEndingSignals[] = {SIGTERM, SIGINT};


// A stop that init runs for a unit whose main process was ended by TERM or
// KILL ends the run with status 0 and a warning; any other run goes on.
void _exit_if_triggered_by_systemd_term_or_kill_signal(const std::vector<std::string>& args) {
  std::string unit;
  for (const auto& a : args) {
    if (!contains(a, kSystemdServiceArg)) continue;
    unit = a.compare(0, std::strlen(kSystemdServiceArg), kSystemdServiceArg) == 0
               ? a.substr(std::strlen(kSystemdServiceArg))
               : a;
    break;
  }
  if (unit.empty() || !any_arg_contains(args, "--stop") || !_parent_is_systemd()) return;
  auto cs = Systemd::get_code_and_signal_via_systemd(unit);
  if (cs.active_state && *cs.active_state == kStoppingState && cs.code && *cs.code == kKilledCode && cs.signal &&
      (*cs.signal == "TERM" || *cs.signal == "KILL")) {
    std::fprintf(stderr, "%s%s\n", kSignalledWarning, cs.signal->c_str());
    Base::_exit(0);
  }
}

// The run's output object; a run whose action never chose one (a custom
// action of a class that is verbose by default) reports on the terminal.
Output& output_of(Base& srv) {
  if (!srv.output_obj) srv.output_obj = std::make_shared<Output::Formatted::Terminal>();
  return *srv.output_obj;
}

// The service's startup log, shown through the output object.
int _show_startup_log_for_srv(Base& srv) {
  ServiceManager::ManagerInterface& manager = srv.service_manager();
  output_of(srv);
  Services::Log::Display::Options o;
  o.service = srv.service_name();
  o.output_obj = srv.output_obj.get();
  o.service_via_systemd = manager.service_via_systemd() != nullptr;
  return Services::Log::Display(o).show_startup_log();
}

bool _show_fpm_status(Base& srv) {
  if (!contains(RC::program_name(), kFpmProgramWord)) return false;
  srv.status();
  std::fputs("\n", stdout);
  std::fflush(stdout);
  return true;
}

// A text that may carry what others wrote (a daemon's or a tool's output,
// a name from the command line), with its control characters as escapes
// and its lines kept.
std::string shown(const std::string& text) {
  return StringFunc::escape_control_characters(text, StringFunc::LineBreaks::Keep);
}

std::string status_set_text(Base& srv) {
  const auto& st = srv.service_status();
  if (st) return shown(*st);
  return kNoStatusText + srv.class_name();
}

[[noreturn]] void end_with_text(const std::string& text) { throw std::runtime_error(text); }

}  // namespace

ServiceManager::Base* get_current_service() { return g_srv.get(); }

bool _parent_is_systemd() { return RC::parent_pid() == 1; }

std::string cleaned_cmdline(const std::string& raw) {
  std::string line = raw.substr(0, raw.find('\n'));
  if (line.empty()) return kCmdlinePlaceholder;
  std::string out;
  bool in_run = false;
  for (unsigned char c : line) {
    if (c >= '!' && c <= '~') {
      const char* at = std::strchr(kCmdlineFrom, c);
      out += at ? kCmdlineTo[at - kCmdlineFrom] : char(c);
      in_run = false;
    } else if (!in_run) {
      out += kCmdlineSeparator;
      in_run = true;
    }
  }
  size_t a = out.find_first_not_of(" \t\r\n\f\v");
  if (a == std::string::npos) return "";
  size_t b = out.find_last_not_of(" \t\r\n\f\v");
  return out.substr(a, b - a + 1);
}

std::string escape_control_characters(const std::string& piece) { return StringFunc::escape_control_characters(piece); }

void write_invocation_log(const std::string& program, const std::vector<std::string>& args) {
  pid_t ppid = RC::parent_pid();
  if (ppid <= 1 || any_arg_contains(args, kNoLogWord)) return;
  std::string cmdline = kCmdlinePlaceholder;
  {
    std::ifstream in(fmt::format("/proc/{}/cmdline", ppid), std::ios::binary);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      cmdline = cleaned_cmdline(ss.str());
    }
  }
  std::string joined;
  // Each run is one line: no piece may carry a line end or another control
  // character into it.
  for (size_t i = 0; i < args.size(); ++i) joined += (i ? " " : "") + escape_control_characters(args[i]);
  std::string line = std::string(kLogOpen) + escape_control_characters(Time::Local::localtime2timestamp()) +
                     kLogAfterStamp + escape_control_characters(program) + kLogAfterProgram +
                     joined + kLogAfterArgs + std::to_string(ppid) + kLogAfterPpid + cmdline + kLogEnd;
  // Opened without blocking, so that a FIFO or a device planted at the path
  // cannot stop the run in the open; only a regular file of root's (or the
  // running account's) is written: where another account owns the file (it
  // may have made it in a log directory its group may write), it would read
  // every later line.  Anything else at the path (a link, never followed, a
  // directory, a FIFO, a device) or a file of another account's skips the
  // log with one warning; a log that cannot be opened at all (no log
  // directory, a read-only file system) skips it silently.
  int fd = -1;
  try {
    fd = FileUtils::Open::open_regular_file(INVOCATION_LOG, Logger::kLogFileFlags, mode_t(0600));
  } catch (...) {
    errno = 0;  // an unusable path: nothing was found there
  }
  if (fd < 0) {
    int err = errno;
    if (err == EPERM) {
      std::fprintf(stderr, kInvocationLogNotOwnedWarning, escape_control_characters(INVOCATION_LOG).c_str());
    } else if (err == EINVAL || err == ELOOP || err == EISDIR) {
      std::fprintf(stderr, kInvocationLogNotRegularWarning, escape_control_characters(INVOCATION_LOG).c_str());
    }
    return;
  }
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
}

std::optional<NameParts> parse_program_name(const std::string& program) {
  static const auto name = Pattern::compile(kNamePattern);
  auto g = name.groups(program);
  if (!g || g->size() < 3) return std::nullopt;
  return NameParts{(*g)[1], (*g)[2]};
}

namespace {

// What the program name and the arguments ask for: the action word of the
// name and the service (none when the arguments name none).
struct Request {
  std::string action;
  std::optional<std::string> service;
};

// The settings that hold for the whole run: password-database lookups
// through the disk cache, the service logs able to ask systemd, and the
// environment and working directory in which daemons are started.
void prepare_run_environment() {
  static std::shared_ptr<PwDiskCache> SECURE_PWCACHE = std::make_shared<PwDiskCache>();
  PwCache::Helpers::init(SECURE_PWCACHE);
  // The service logs ask systemd whether it manages a service.
  Services::Log::has_service_via_systemd_hook = [](const std::string& name) {
    return Systemd::has_service_via_systemd(name).has_value();
  };
  Services::Env::setup_env_for_starting_a_daemon();
}

// SIGTERM ends the run with 143 and SIGINT with 130; the run in flight is
// ended and the run lock released.  One handler at a time: the other waits
// while it ends the run.
void install_signal_handlers() {
  struct sigaction sa{};
  sa.sa_handler = on_ending_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : kEndingSignals) sigaddset(&sa.sa_mask, sig);
  for (int sig : kEndingSignals) ::sigaction(sig, &sa, nullptr);
}

// The action and the service from the program name; a name under which the
// command does not run is refused.  A placeholder service part takes the
// service from the first argument that is not an option (the argument stays
// in the list).
Request take_service_and_action(const std::string& program, const std::vector<std::string>& args) {
  if (contains(program, kGenericNameWord)) end_with_text(kGenericNameRefusal);
  auto parts = parse_program_name(program);
  // The refused name is shown with its control characters and stray bytes
  // escaped, as the invocation log shows it.
  if (!parts) end_with_text(escape_control_characters(program) + "\n" + kBadNameText);
  Request request{parts->action, parts->service};
  auto& service = request.service;
  if ((service->empty() || *service == kPlaceholderWord) && !args.empty()) {
    auto first = std::find_if(args.begin(), args.end(), [](const std::string& a) { return a.empty() || a[0] != '-'; });
    service = first == args.end() ? std::nullopt : std::optional<std::string>(*first);
  }
  return request;
}

// The help option ends the run with the status of the usage text.
void exit_if_help_asked(const std::vector<std::string>& args, const std::optional<std::string>& service) {
  if (any_arg_equals(args, kHelpOption)) Base::_exit(Help::usage(service));
}

// The bare action words among the arguments become the option parser's
// options, appended after the arguments (the bare words stay); a stop name
// appends the stop option as well.
void add_option_words(std::vector<std::string>& args, const std::string& action) {
  std::vector<std::string> appended;
  for (const auto& a : args)
    if (a == "start" || a == "restart" || a == "stop") appended.push_back(kLongOptionPrefix + a);
  if (action == "stop") appended.push_back(std::string(kLongOptionPrefix) + "stop");
  args.insert(args.end(), appended.begin(), appended.end());
}

// A missing service, an action word given as the service and the generic
// service are refused; otherwise the service to act on.
std::string refuse_what_cannot_be_handled(const std::optional<std::string>& service) {
  if (!service || service->empty()) end_with_text(kNoServiceMessage);
  if (*service == "start" || *service == "restart" || *service == "stop")
    end_with_text(fmt::format(fmt::runtime(kActionAsServiceTemplate), escape_control_characters(*service)));
  if (*service == kGenericServiceWord) end_with_text(kGenericNameRefusal);
  return *service;
}

// The first argument that is a word of letters (optionally behind two
// hyphens) for which the object offers a custom-action method; any argument
// can be taken, the service name and option words included.
std::optional<std::string> find_custom_action(Base& srv, const std::vector<std::string>& args) {
  static const auto custom_word = Pattern::compile("^(?:--)?([a-z]+)$", true);
  for (const auto& a : args) {
    auto g = custom_word.groups(a);
    if (!g) continue;
    if (srv.offers_method(ServiceManager::kCustomActionPrefix + (*g)[1])) return (*g)[1];
  }
  return std::nullopt;
}

// After a start, restart or reload at verbosity 1: the service's status and,
// for the PHP process manager, its status asked once more.
void show_status_after_action(Base& srv, const std::vector<std::string>& args) {
  const std::string& act = srv.service_argv_action();
  if (srv.verbose() == 1 && (act == ServiceManager::kActionRestart || act == ServiceManager::kActionStart ||
                             act == ServiceManager::kActionReload)) {
    output_of(srv).display_message_set(kStatusTitle, status_set_text(srv));
    if (!any_arg_contains(args, kFpmSkipWord)) _show_fpm_status(srv);
  }
}

// Builds the service object and lets it carry out the action the arguments
// name, or a custom action of its class, which is called with the object
// alone and without option parsing.  A run that init did not start passes
// the entry option first.
void carry_out_action(const std::string& service, const std::vector<std::string>& args) {
  g_srv = Factory::new_service_object({{"service", service}});
  Base& srv = *g_srv;
  std::optional<std::string> custom = find_custom_action(srv, args);
  if (!custom) {
    std::vector<std::string> words;
    if (!_parent_is_systemd()) words.push_back(kEntryOption);
    words.insert(words.end(), args.begin(), args.end());
    srv.run_from_argv(words);
  } else {
    srv.set_service_argv_action(*custom);
    srv.call_method(ServiceManager::kCustomActionPrefix + *custom);
  }
  show_status_after_action(srv, args);
}

// An exception of the service-outcome classes; everything else is an
// internal error.
bool is_service_outcome(const Exception& e) {
  static const auto outcome = Pattern::compile("^Zembra::Exception::Services?::");
  return outcome.search(e.class_name());
}

// A service outcome raised while the action was carried out.  The
// plain-text outcome ends the run with its text; a not-configured or
// not-installed outcome ends it with status 0 under the tolerance option.
// At verbosity 1, for an action other than a check or a status and an
// outcome other than those two and the disabled one, the outcome is shown
// (class name, status, error) and this returns: the run goes on as a
// reported failure.  Every other outcome ends the run with its text.
void report_service_outcome(const Exception& e, const std::vector<std::string>& args) {
  if (e.isa(std::string("Zembra::Exception::") + kPlainTextOutcomeKind)) end_with_text(e.to_string_no_id());
  const std::string& cls = e.class_name();
  bool tolerable = cls == "Zembra::Exception::Services::NotConfigured" ||
                   cls == "Zembra::Exception::Services::NotInstalled";
  if (g_srv && tolerable && any_arg_equals(args, kToleranceOption)) {
    std::fprintf(stderr, "%s\n", shown(e.to_string()).c_str());
    Base::_exit(0);
  }
  const std::string& act = g_srv ? g_srv->service_argv_action() : std::string();
  if (g_srv && g_srv->verbose() == 1 && act != ServiceManager::kActionCheck &&
      act != ServiceManager::kActionStatus && !tolerable && cls != "Zembra::Exception::Services::Disabled") {
    std::fprintf(stdout, "%s\n", cls.c_str());
    std::fflush(stdout);
    output_of(*g_srv).display_message_set(kStatusTitle, status_set_text(*g_srv));
    output_of(*g_srv).display_message_set(kErrorTitle, shown(e.to_string()));
    return;
  }
  end_with_text(e.to_string());
}

// The closing lines at verbosity 1 and the exit status: the startup log
// (unless the action was a check or a status), then the success line of the
// action (or what the action found nothing to do) or the failure line.
int show_outcome(Base& srv, bool reported_failure) {
  const std::string act = srv.service_argv_action();
  if (srv.verbose() == 1 && act != ServiceManager::kActionCheck && act != ServiceManager::kActionStatus)
    _show_startup_log_for_srv(srv);
  if (!reported_failure) {
    if (srv.verbose() == 1) {
      const char* text = act == ServiceManager::kActionStart     ? kStartedText
                         : act == ServiceManager::kActionStop    ? kStoppedText
                         : act == ServiceManager::kActionRestart ? kRestartedText
                         : act == ServiceManager::kActionReload  ? kReloadedText
                                                                 : nullptr;
      if (!srv.nothing_done_message.empty()) {
        // The action found nothing to do: say so, not that it succeeded.
        output_of(srv).warn(shown(srv.nothing_done_message));
      } else if (text) {
        output_of(srv).success(escape_control_characters(srv.service()) + text);
      }
    }
    return 0;
  }
  if (srv.verbose() == 1) output_of(srv).error(escape_control_characters(srv.service()) + kFailedText);
  return 255;
}

}  // namespace

int run() {
  (void)kKindsRegistered;
  auto& args = RC::argv();
  const std::string& program = RC::program_name();

  prepare_run_environment();
  install_signal_handlers();

  Request request = take_service_and_action(program, args);
  exit_if_help_asked(args, request.service);
  add_option_words(args, request.action);
  _exit_if_triggered_by_systemd_term_or_kill_signal(args);
  const std::string service = refuse_what_cannot_be_handled(request.service);

  bool reported_failure = false;
  try {
    carry_out_action(service, args);
  } catch (const Exception& e) {
    // Only a service outcome is turned into output here; an internal error
    // goes on unchanged.
    if (!is_service_outcome(e)) throw;
    report_service_outcome(e, args);
    reported_failure = true;
  }
  return show_outcome(*g_srv, reported_failure);
}

bool ensure_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is `fd` itself, since those below it are open.
    int null_fd = ::open(kNullDevice, O_RDWR | O_NOCTTY);
    if (null_fd < 0) return false;
    if (null_fd != fd) {
      if (::dup2(null_fd, fd) < 0) return false;
      ::close(null_fd);
    }
  }
  return true;
}

namespace {

// The text with which a run ends, on standard error: masked as a stack
// trace is, so that a secret in an error's message (a password given as a
// parameter) never reaches the terminal or a log that collects the output,
// and with the control characters of what others wrote in it (a tool's
// output, a name from the command line) as escapes.
void show_error_text(const std::string& text) {
  std::fflush(stdout);
  std::string masked = shown(Carp::sanitize_longmess(text));
  if (masked.empty()) masked = "\n";
  std::fputs(masked.c_str(), stderr);
  std::fflush(stderr);
}

// One run of the program: the self-check, the invocation log, the run
// itself with its failures turned into a message and a status, and at the
// end the service object dropped (which releases the run lock).
int run_program(int argc, char** argv) {
  // From the first instruction on, SIGHUP and SIGPIPE are ignored.
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  Destruct::mark_restart_command();
  if (auto st = BinCheck::process(argc > 1 ? argv[1] : nullptr)) return *st;

  RC::set_program_name(argc > 0 && argv[0] ? argv[0] : "");
  RC::argv().assign(argv + (argc > 0 ? 1 : 0), argv + argc);
  RC::take_parent_pid();
  write_invocation_log(RC::program_name(), RC::argv());

  int status;
  try {
    status = run();
  } catch (const ServiceManager::ExitRequest& r) {
    status = r.status;
  } catch (const Exception& e) {
    show_error_text(e.to_string());
    status = 1;
  } catch (const std::exception& e) {
    show_error_text(e.what());
    status = 1;
  }
  // End of the process: the service object releases the run lock.
  try {
    g_srv.reset();
  } catch (...) {
  }
  return status;
}

}  // namespace

int main_entry(int argc, char** argv) {
  // First of all: descriptors 0 to 2 are open, so that no file that the run
  // opens (the run lock, a log) becomes its standard output or error.
  if (!ensure_standard_descriptors()) return kNoStandardDescriptorsStatus;
  int status = run_program(argc, argv);
  // Every way out of main_entry passes here, and main returns what it
  // returns: the teardown is marked before any object with static storage
  // is destroyed.
  Destruct::begin_teardown();
  // Output that could not be written (standard output on a full device, a
  // pipe whose reader has gone) is not lost quietly: as the standard tools
  // do, the run says so and a success becomes a failure.
  int out_error = Output::first_write_error();
  errno = 0;
  bool lost = out_error != 0;
  if (std::fflush(stdout) != 0) {
    lost = true;
    if (!out_error) out_error = errno;
  }
  if (std::ferror(stdout)) lost = true;  // an earlier flush failed; its error number is gone
  if (lost) {
    if (out_error)
      std::fprintf(stderr, "%s: %s\n", kOutputLostText, errno_text(out_error).c_str());
    else
      std::fprintf(stderr, "%s.\n", kOutputLostText);
    if (status == 0) status = kOutputLostStatus;
  }
  std::fflush(stderr);
  return status;
}

}  // namespace Zembra::SvcBounce::Command
