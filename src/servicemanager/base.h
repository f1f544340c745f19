// Zembra::ServiceManager::Base: the service object.  One object stands for
// one managed service during one run; it carries the service's attributes,
// takes the per-service run lock while it is built and releases it when it
// is destroyed in the process that built it, chooses the init-system
// manager on first use, reports through the run's output object and logger,
// and raises the service outcomes.
//
// Attributes: every attribute has a reader named like it; read-write ones
// also a setter `set_<name>`.  Defaults are computed on the first read by a
// virtual builder `_build_<name>`, which a per-service class overrides to
// describe its service; a value given to the constructor (even an empty
// one) makes the builder never run.  `is_present(name)` tells whether an
// attribute's field is filled yet.
//
// Construction is two-phase so that the builders of a subclass are seen:
// use Base::create<T>(options), which fills the fields from the options and
// then runs BUILD (PATH rebuilt, run lock taken).
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/load_zq_conf.h"
#include "errors/exception.h"
#include "logging/logger.h"
#include "errors/exit_request.h"
#include "servicemanager/manager_interface.h"
#include "servicemanager/pid_identity.h"
#include "servicemanager/restart_library.h"

namespace Zembra::ServiceManager {

// Constructor options: attribute name to value text.  List attributes take
// their elements separated by white space; names that are no attribute are
// ignored.
using Options = std::map<std::string, std::string>;

using ExitRequest = ::Zembra::ExitRequest;

// Action words kept in service_argv_action.
inline constexpr const char* kActionStart = "START";
inline constexpr const char* kActionStop = "STOP";
inline constexpr const char* kActionRestart = "RESTART";
inline constexpr const char* kActionReload = "RELOAD";
inline constexpr const char* kActionCheck = "CHECK";
inline constexpr const char* kActionStatus = "STATUS";

// The word among the command's arguments that marks a run started from a
// systemd unit (the init-script manager is chosen, the running check skips
// systemd).
inline constexpr const char* kSystemdMarkerWord = "systemd";
// Name of the run lock when the object has no service name.
inline constexpr const char* kLockPlaceholderName = "service";
// Prefix of the method name of a custom action.
inline constexpr const char* kCustomActionPrefix = "action_";
// Restart-dispatch words (action dispatch).
inline constexpr const char* kNonGracefulWord = "--nograceful";
inline constexpr const char* kForceWords[] = {"--force", "--forced"};

struct RestartOptions {
  std::optional<bool> graceful;
};

class Base {
 public:
  static constexpr const char* kClassName = "Zembra::ServiceManager::Base";

  virtual ~Base();
  Base(const Base&) = delete;
  Base& operator=(const Base&) = delete;

  // Builds an object of class T (Base or a subclass) from the options and
  // runs BUILD.  Throws what BUILD throws (the run lock); then no lock is
  // held.
  template <class T>
  static std::unique_ptr<T> create(const Options& options) {
    std::unique_ptr<T> obj(new T());
    Base* b = obj.get();
    b->_apply_options(options);
    b->_fill_at_construction();
    b->BUILD();
    return obj;
  }

  // Full class name of the object.
  virtual std::string class_name() const { return kClassName; }

  // ----- attributes -----
  const std::string& service();
  void set_service(std::string v);
  const std::string& service_override();
  void set_service_override(std::string v);
  const std::string& service_name();  // read-only
  const std::string& service_to_suspend();
  void set_service_to_suspend(std::string v);
  const std::string& service_binary();
  void set_service_binary(std::string v);
  const std::vector<std::string>& service_package();
  void set_service_package(std::vector<std::string> v);
  const std::string& pidfile();
  void set_pidfile(std::string v);
  const std::vector<int>& ports();
  void set_ports(std::vector<int> v);
  const std::string& processowner();
  void set_processowner(std::string v);
  const std::string& command_line_regex();  // read-only
  int has_single_pid();                     // read-only
  int is_zembra_service();                  // read-only
  const std::string& pid_exe();
  void set_pid_exe(std::string v);
  const std::optional<std::vector<std::string>>& startup_args();
  void set_startup_args(std::vector<std::string> v);
  const std::optional<std::vector<std::string>>& restart_args();
  void set_restart_args(std::vector<std::string> v);
  const std::optional<std::vector<std::string>>& shutdown_args();
  void set_shutdown_args(std::vector<std::string> v);
  const std::vector<std::string>& doomed_rules();
  void set_doomed_rules(std::vector<std::string> v);
  const std::string& not_configured_reason();
  void set_not_configured_reason(std::string v);
  const std::optional<int>& restart_attempts();
  void set_restart_attempts(int v);
  const std::optional<int>& current_restart_attempt();
  void set_current_restart_attempt(int v);
  double startup_timeout();  // read-only
  // Seconds that the status wait after a start waits for the service to
  // show up (120 unless the class gives its own).
  double status_wait_timeout();  // read-only
  int suspend_time();
  void set_suspend_time(int v);
  int support_reload();  // read-only
  int is_configured();
  void set_is_configured(int v);
  int can_check_service_status();
  void set_can_check_service_status(int v);
  int graceful_by_default();
  void set_graceful_by_default(int v);
  int block_fresh_install();
  void set_block_fresh_install(int v);
  int call_with_force();
  void set_call_with_force(int v);
  int disable_output_partial();
  void set_disable_output_partial(int v);
  int verbose();
  void set_verbose(int v);
  const std::string& service_argv_action();
  void set_service_argv_action(std::string v);
  int _pretend_not_called_from_restart();
  void set__pretend_not_called_from_restart(int v);
  const std::optional<std::string>& service_status();
  void set_service_status(std::optional<std::string> v);
  int is_enabled();
  void set_is_enabled(int v);
  const std::shared_ptr<RunLock>& lock();
  void set_lock(std::shared_ptr<RunLock> v);
  ManagerInterface& service_manager();  // read-only
  // The process-wide server configuration, shared (read-only).
  const Config::SharedConfig& zqconf();
  // The logger shared by every user of the default options (read-only).
  const std::shared_ptr<Logger>& logger();
  pid_t _pid() const { return pid_; }

  // True when the attribute's field is filled (given, set or computed).
  bool is_present(const std::string& attribute) const;

  // Fields that are not attributes.
  std::shared_ptr<Output> output_obj;
  std::string _last_status;
  bool _verify_role_passed = false;
  // Depth of restart calls in progress (read by _called_from_restart).
  int _restart_depth = 0;
  // Set by an action that found nothing to do (a reload of a service that
  // is not running): the line the command shows instead of its success
  // line.
  std::string nothing_done_message;

  // ----- messages and outcomes -----
  void output(const std::string& text);
  void output_partial(const std::string& text);
  void info(const std::string& message);
  void warn(const std::string& message);
  bool is_debug_enabled();
  void debug(const std::vector<std::string>& parts);
  void debug(const std::string& message) { debug(std::vector<std::string>{message}); }

  [[noreturn]] void _generate_start_exception(ExceptionParams params);
  [[noreturn]] void _generate_restart_exception(ExceptionParams params);
  [[noreturn]] void _generate_reload_exception(ExceptionParams params);
  // The stop did not bring the service down.
  [[noreturn]] void _generate_stop_exception(ExceptionParams params);
  [[noreturn]] void _generate_is_down_exception(ExceptionParams params);
  [[noreturn]] void _generate_disabled_exception(ExceptionParams params);
  [[noreturn]] void _generate_not_configured_exception(ExceptionParams params);
  [[noreturn]] void _generate_not_installed_exception(ExceptionParams params);
  [[noreturn]] void _generate_binary_not_found_exception(ExceptionParams params);
  [[noreturn]] void _no_roles_exception();
  // The no-roles outcome, built but not thrown.
  Exception _make_no_roles_exception();
  // Ends the process with `status` through the normal end of the run.
  [[noreturn]] static void _exit(int status);

  // ----- action dispatch and status -----
  void run_from_argv(const std::vector<std::string>& words);
  virtual std::string status();
  virtual int check();
  virtual std::pair<int, std::string> check_with_message();
  virtual std::string get_status_string();
  virtual bool is_up(const IsUpOptions& options = {});

  // ----- actions (restart, start, stop, reload, sanity checks) -----
  virtual bool restart(const RestartOptions& options = {});
  virtual bool start();
  // True when the service is down afterwards (already down, or the
  // manager stopped it and found it down); false otherwise.
  virtual bool stop();
  virtual bool reload();
  virtual void check_sanity();
  virtual bool _called_from_restart();
  // Waits for the status after a start try; the status text ("" when not
  // up), "1" when the status cannot be checked.
  virtual std::optional<std::string> wait_for_service_status(int attempt);
  virtual bool is_up_via_pidfile();
  // After a start or a graceful restart whose status FIRST showed the
  // service up: true when the process seen first is still the one running
  // about kSettleSeconds later (and the status still up all the while).
  virtual bool _settled(const std::string& first);
  static constexpr int kSettleLooks = 2;
  static constexpr double kSettleInterval = 1.0;
  virtual bool kill_apps_on_ports(const std::vector<std::string>& exclude_ips = {});
  virtual void resetnice();
  virtual void setrlimits();
  virtual void _exit_if_block_fresh_install();
  virtual void _verify_role();
  virtual int _service_is_role_aware_and_disabled();
  virtual void _terminate_orphaned_processes();

  // ----- hooks of per-service classes; nullopt: not offered -----
  virtual std::optional<bool> start_check() { return std::nullopt; }
  virtual std::optional<bool> stop_check() { return std::nullopt; }
  virtual std::optional<bool> restart_check() { return std::nullopt; }
  virtual std::optional<bool> restart_gracefully() { return std::nullopt; }
  // Whether restart_gracefully is offered, asked before it is called.
  virtual bool offers_restart_gracefully() const { return false; }
  virtual std::optional<bool> restart_attempt(int attempt) { return std::nullopt; }
  virtual std::optional<bool> pidfile_precheck() { return std::nullopt; }

  // ----- custom actions -----
  // Custom actions of the class: method name (kCustomActionPrefix and the
  // action word) to the method.  The command calls one with the object.
  using CustomAction = std::function<void(Base&)>;
  virtual std::map<std::string, CustomAction> custom_actions() { return {}; }
  bool offers_method(const std::string& name);
  void call_method(const std::string& name);

  // What names the service's processes, for the pid-file identity test.
  PidIdentity::ServiceMarks service_marks();
  // Whether the pid file names a live process that the identity test takes
  // for the service's.
  bool _pidfile_names_service_process();
  // Whether something shows the service running (is_up, less a status that
  // only says that it cannot tell).
  bool _seen_running();

  // The systemd unit base name of a service name.
  static std::string _get_systemd_name(const std::string& name);

  // The run's exception parameters (service = service), set by dispatch.
  ExceptionParams exception_params;

 protected:
  Base();
  // Fills the fields from the constructor options.
  void _apply_options(const Options& options);
  // Fills has_single_pid and processowner from their builders when they
  // were not given.
  void _fill_at_construction();
  void BUILD();

  // Builders: the defaults of the attributes.  A per-service class
  // overrides the ones it describes.
  virtual std::string _build_service();
  virtual std::string _build_service_override() { return ""; }
  virtual std::string _build_service_name();
  virtual std::string _build_service_to_suspend();
  virtual std::string _build_service_binary();
  virtual std::vector<std::string> _build_service_package() { return {}; }
  virtual std::string _build_pidfile() { return ""; }
  virtual std::vector<int> _build_ports() { return {}; }
  virtual std::string _build_processowner();
  virtual std::string _build_command_line_regex() { return ""; }
  virtual int _build_has_single_pid() { return 1; }
  virtual int _build_is_zembra_service() { return 0; }
  virtual std::string _build_pid_exe() { return ""; }
  virtual std::optional<std::vector<std::string>> _build_startup_args() { return std::nullopt; }
  virtual std::optional<std::vector<std::string>> _build_restart_args() { return std::nullopt; }
  virtual std::optional<std::vector<std::string>> _build_shutdown_args() { return std::nullopt; }
  virtual std::vector<std::string> _build_doomed_rules() { return {}; }
  virtual std::string _build_not_configured_reason() { return ""; }
  virtual std::optional<int> _build_restart_attempts() { return std::nullopt; }
  virtual double _build_startup_timeout() { return 10; }
  virtual double _build_status_wait_timeout() { return 120; }
  virtual int _build_suspend_time() { return 600; }
  virtual int _build_support_reload() { return 0; }
  virtual int _build_is_configured() { return 1; }
  // 1 unless the manager can see nothing of the service running.
  virtual int _build_can_check_service_status();
  virtual int _build_graceful_by_default() { return 1; }
  virtual int _build_block_fresh_install() { return 0; }
  virtual int _build_disable_output_partial() { return 0; }
  virtual int _build_is_enabled();
  virtual std::shared_ptr<RunLock> _build_lock();
  virtual std::shared_ptr<ManagerInterface> _build_service_manager();

 private:
  template <class T>
  struct Field {
    bool present = false;
    T value{};
  };
  template <class T, class B>
  const T& _lazy(Field<T>& f, B build) {
    if (!f.present) {
      f.value = build();
      f.present = true;
    }
    return f.value;
  }
  template <class T>
  static void _store(Field<T>& f, T v) {
    f.value = std::move(v);
    f.present = true;
  }

  Field<std::string> service_, service_override_, service_name_, service_to_suspend_,
      service_binary_, pidfile_, processowner_, command_line_regex_, pid_exe_,
      not_configured_reason_, service_argv_action_;
  Field<std::vector<std::string>> service_package_, doomed_rules_;
  Field<std::vector<int>> ports_;
  Field<std::optional<std::vector<std::string>>> startup_args_, restart_args_, shutdown_args_;
  Field<int> has_single_pid_, is_zembra_service_, suspend_time_, support_reload_,
      is_configured_, can_check_service_status_, graceful_by_default_, block_fresh_install_,
      call_with_force_, disable_output_partial_, verbose_, pretend_not_called_from_restart_,
      is_enabled_;
  Field<std::optional<int>> restart_attempts_, current_restart_attempt_;
  Field<double> startup_timeout_, status_wait_timeout_;
  Field<std::optional<std::string>> service_status_;
  Field<std::shared_ptr<RunLock>> lock_;
  Field<std::shared_ptr<ManagerInterface>> service_manager_;
  Field<Config::SharedConfig> zqconf_;
  Field<std::shared_ptr<Logger>> logger_;
  pid_t pid_ = 0;
};

// The registry of per-service classes: a class name
// ("Zembra::ServiceManager::Services::Memcached") to its constructor.  A
// loadable module of a per-service class registers its class when it is
// loaded (ZEMBRA_SERVICE_CLASS); a program may register classes it carries
// itself.
using ServiceClassConstructor = std::function<std::unique_ptr<Base>(const Options&)>;
void register_service_class(const std::string& class_name, ServiceClassConstructor ctor);
// The constructor of a registered class, or nullptr.
const ServiceClassConstructor* find_service_class(const std::string& class_name);

}  // namespace Zembra::ServiceManager

// In the source of a per-service class: registers class CLASS (a subclass
// of Base) under the name NAME when the module is loaded.
#define ZEMBRA_SERVICE_CLASS(CLASS, NAME)                                                 \
  namespace {                                                                             \
  const bool zembra_service_class_registered_ = [] {                                      \
    ::Zembra::ServiceManager::register_service_class(                                     \
        NAME, [](const ::Zembra::ServiceManager::Options& o)                              \
                  -> std::unique_ptr<::Zembra::ServiceManager::Base> {                    \
          return ::Zembra::ServiceManager::Base::create<CLASS>(o);                        \
        });                                                                               \
    return true;                                                                          \
  }();                                                                                    \
  }
