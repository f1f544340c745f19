/*
 * Decides when an idle daemon should go dormant. The constructor settles the delay and then looks,
 * once, whether the mode is on; each later query compares the time since the last connection with
 * the stored delay. An edit of the enable file therefore has no effect on an object that already
 * exists.
 */
#include "services/dormant.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>

#include "errors/carp.h"
#include "errors/exception.h"

namespace Zembra::Services {

namespace {

struct Defaults {
  double idle_timeout;
  double dormant_minutes;
};

Defaults defaults_for(const std::string& service) {
  if (service == "zqsrvd") return {30, 2};
  if (service == "dnsvexadm") return {5, 5};
  if (service == "spamd") return {30, 15};
  return {60, 10};
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

Dormant::Dormant(const Options& options)
    : service_(options.service),
      enable_file_(DORMANT_SERVICES_DIR + "/" + options.service + kEnableSuffix),
      last_connection_(std::time(nullptr)) {
  if (service_.empty()) throw std::invalid_argument("Dormant mode needs the “service” option.");
  // Runs before the test-mode check so that test mode has the last word, even over a raised delay.
  // It also reads the enable file, so construction throws when that file exists but cannot be
  // opened.
  _ensure_dormant_time_will_not_prematurely_killoff_children(options);
  if (exists(DORMANT_SERVICES_DIR + "/" + kTestModeFile)) {
    idle_timeout_ = 5;
    dormant_in_n_minutes_ = 0.25;
  }
  can_go_dormant_ = exists(enable_file_) ? 1 : 0;
}

double Dormant::idle_timeout() {
  if (idle_timeout_ == 0) idle_timeout_ = defaults_for(service_).idle_timeout;
  return idle_timeout_;
}

double Dormant::go_dormant_in_n_minutes() {
  if (dormant_in_n_minutes_) return *dormant_in_n_minutes_;
  double minutes = defaults_for(service_).dormant_minutes;
  if (exists(enable_file_)) {
    std::ifstream in(enable_file_);
    if (!in) {
      int err = errno;
      throw std::runtime_error("The system failed to open “" + enable_file_ + "”: " + errno_text(err));
    }
    std::string line;
    std::getline(in, line);
    double value = 1;
    try {
      if (!line.empty()) value = std::stod(line);
    } catch (const std::exception&) {
      value = 1;
    }
    // The number in the file is one more than the minutes it stands for: “16” gives 15. An empty
    // or non-numeric first line, or a number up to 1, keeps the service's default.
    if (value > 1) minutes = value - 1;
  }
  dormant_in_n_minutes_ = minutes;
  return minutes;
}

int Dormant::_ensure_dormant_time_will_not_prematurely_killoff_children(const Options& options) {
  double minutes = go_dormant_in_n_minutes();
  // A minimum of 900 seconds against a delay of 10 minutes (600 seconds) raises the delay to 15
  // minutes; a minimum equal to the delay changes nothing.
  if (options.minimum_idle_timeout && *options.minimum_idle_timeout > minutes * 60) {
    double raised = static_cast<double>(*options.minimum_idle_timeout) / 60.0;
    Carp::warn("The dormant delay of “" + service_ + "” was raised from " + std::to_string(minutes) +
               " to " + std::to_string(raised) + " minutes so that it outlasts the idle time-out.");
    dormant_in_n_minutes_ = raised;
    return 0;
  }
  return 1;
}

std::optional<bool> Dormant::should_go_dormant() {
  if (!can_go_dormant_) return std::nullopt;
  return static_cast<double>(std::time(nullptr) - last_connection_) >= go_dormant_in_n_minutes() * 60;
}

}  // namespace Zembra::Services
