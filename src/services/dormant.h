// Zembra::Services::Dormant: what a daemon that may go dormant keeps: whether
// dormant mode is on for its service (an enable file), when the last
// connection came, after how many idle minutes it should go dormant, and its
// idle time-out.
#pragma once

#include <ctime>
#include <optional>
#include <string>

namespace Zembra::Services {

class Dormant {
 public:
  // Directory of the enable files ("<dir>/<service>.enable") and of the
  // test-mode file.
  static inline std::string DORMANT_SERVICES_DIR = "/var/zembra/dormant_services";
  static constexpr const char* kEnableSuffix = ".enable";
  static constexpr const char* kTestModeFile = "test_mode";

  struct Options {
    std::string service;                      // required
    std::optional<long> minimum_idle_timeout;  // seconds
  };

  // An empty service throws std::invalid_argument.
  explicit Dormant(const Options& options);

  const std::string& service() const { return service_; }
  const std::string& enable_file() const { return enable_file_; }
  void got_an_active_connection() { last_connection_ = std::time(nullptr); }
  std::time_t get_last_connection() const { return last_connection_; }
  void set_last_connection(std::time_t t) { last_connection_ = t; }
  int is_enabled() const { return can_go_dormant_; }
  double idle_timeout();
  // Throws std::runtime_error (with errno's text) when the enable file exists
  // but cannot be opened.
  double go_dormant_in_n_minutes();
  // Nothing while dormant mode is off.
  std::optional<bool> should_go_dormant();
  int _ensure_dormant_time_will_not_prematurely_killoff_children(const Options& options);

 private:
  std::string service_;
  std::string enable_file_;
  std::time_t last_connection_;
  int can_go_dormant_ = 0;
  double idle_timeout_ = 0;
  std::optional<double> dormant_in_n_minutes_;
};

}  // namespace Zembra::Services
