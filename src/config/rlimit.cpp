/*
 * Applies the memory limit policy to the process and reads, raises and restores its limits.
 * set_rlimit does the main work: it fetches the configured values, settles the caller's limit
 * against them as a double, converts that to the kernel's integer and applies it to the resources
 * and then to CORE. A refusal adds a line to an error text and the work goes on with the next
 * resource. At the end finish logs that text and turns it into the 1 or 0 result.
 */
#include "config/rlimit.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "config/load_zq_conf.h"
#include "errors/exception.h"
#include "logging/debug.h"
#include "config/maxmem.h"
#include "saferun/sys_rlimit.h"

namespace Zembra::Rlimit {

using Sys::Rlimit::RLIMIT_INFINITY;

const std::vector<std::string> MEMORY_RESOURCES = {"AS", "DATA"};

namespace {

std::map<std::string, std::string> load_server_config() {
  auto cfg = Config::LoadZqConf::loadzqconf_not_copy();
  return cfg ? *cfg : std::map<std::string, std::string>{};
}

// An exception that carries an error number is shown as the text of that number, which says why
// the system refused; otherwise its own text is used.
std::string error_of(const std::exception& e) {
  if (auto* z = dynamic_cast<const Exception*>(&e)) {
    int err = z->error_number();
    return err ? errno_text(err) : z->to_string_no_id();
  }
  return e.what();
}

std::string value_text(uint64_t v) { return v == RLIMIT_INFINITY ? UNLIMITED_WORD : std::to_string(v); }

uint64_t to_limit(double bytes) {
  // Converting a double that is out of range for uint64_t is undefined, so such values are caught
  // first. The negated test catches NaN too, because a comparison with NaN is false.
  if (!(bytes >= 0)) return RLIMIT_INFINITY;
  // As a double this literal rounds up to 2^64, so the largest value that passes is the next
  // double below it, which fits.
  if (bytes >= 18446744073709551615.0) return RLIMIT_INFINITY;
  return static_cast<uint64_t>(bytes);
}

// Soft and hard limit, both as asked: a hard limit left above the soft one
// would let any process below us, an unprivileged one included, raise the
// soft limit again.
void apply(const std::string& resource, uint64_t soft, uint64_t hard) {
  Sys::Rlimit::setrlimit(resource, soft, hard);
}

// Whole part of a configuration value; 0 for empty and non-numbers.
double whole_part(const std::string& text) {
  if (text.empty()) return 0;
  char* end = nullptr;
  // strtod stops at the first character that does not belong to the number: “8192MB” gives 8192,
  // and “4096.9” is cut to 4096 below.
  double v = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || !std::isfinite(v)) return 0;
  return std::trunc(v);
}

bool truthy(const std::string& v) { return !v.empty() && v != "0"; }

int finish(std::string errors) {
  if (errors.empty()) return 1;
  if (errors.back() == '\n') errors.pop_back();
  Debug::log_warn(errors);
  return 0;
}

}  // namespace

std::function<std::map<std::string, std::string>()> config_source = load_server_config;

double _mebibytes_to_bytes(double mib) { return mib * 1048576.0; }

std::pair<double, std::string> _get_server_setting_or_default() {
  std::map<std::string, std::string> cfg;
  try {
    if (config_source) cfg = config_source();
  } catch (const std::exception& e) {
    // The map stays empty after a failed read, so the result is the same as for an absent key: the
    // floor.
    Debug::log_warn(std::string("The server configuration could not be read: ") + e.what());
  }
  const double floor = static_cast<double>(Maxmem::minimum());
  double mib = floor;
  if (auto it = cfg.find("maxmem"); it != cfg.end()) mib = whole_part(it->second);
  double bytes;
  // With a floor of 4096, a maxmem of 1000 gives 4096 MiB or 4294967296 bytes, 8192 gives
  // 8589934592 bytes, and 0 gives unlimited.
  if (mib <= 0)
    bytes = static_cast<double>(RLIMIT_INFINITY);  // 0 and negative: no limit
  else
    bytes = _mebibytes_to_bytes(mib < floor ? floor : mib);
  auto core = cfg.find("coredump");
  return {bytes, core == cfg.end() ? std::string() : core->second};
}

int set_rlimit(std::optional<double> limit, const std::vector<std::string>& resources_in) {
  auto [configured, coredump] = _get_server_setting_or_default();
  // Zero stands for “not given”, so a caller cannot ask for a limit of 0 bytes here; a negative
  // limit means unlimited.
  double wanted = limit.value_or(0);
  if (wanted == 0) wanted = configured == 0 ? static_cast<double>(RLIMIT_INFINITY) : configured;
  if (wanted < 0) wanted = static_cast<double>(RLIMIT_INFINITY);
  const std::vector<std::string>& resources = resources_in.empty() ? MEMORY_RESOURCES : resources_in;
  // An unlimited value that came through the same cast is equal, not greater, and passes without
  // the warning.
  if (wanted > static_cast<double>(RLIMIT_INFINITY)) {
    Debug::log_warn(fmt::format("The limit {} is beyond the unlimited value; using unlimited.", wanted));
    wanted = static_cast<double>(RLIMIT_INFINITY);
  }
  const uint64_t value = to_limit(wanted);
  const uint64_t core = truthy(coredump) ? value : 0;
  std::string errors;
  for (const auto& resource : resources) {
    try {
      apply(resource, value, value);
    } catch (const std::exception& e) {
      errors += fmt::format("[{}] The system failed to set RLIMIT_{} to {}: {}\n", ::getpid(),
                            resource, value_text(value), error_of(e));
    }
  }
  try {
    apply(CORE_RESOURCE, core, core);
  } catch (const std::exception& e) {
    errors += fmt::format("[{}] The system failed to set RLIMIT_CORE to {}: {}\n", ::getpid(),
                          value_text(core), error_of(e));
  }
  return finish(std::move(errors));
}

int set_rlimit_to_infinity() { return set_rlimit(static_cast<double>(RLIMIT_INFINITY), MEMORY_RESOURCES); }

int set_min_rlimit(uint64_t minimum) {
  std::string errors;
  for (const auto& resource : MEMORY_RESOURCES) {
    try {
      // With a minimum of 4 GiB, a soft limit of 2 GiB under an unlimited hard one makes both 4
      // GiB, while 6 and 8 GiB stay as they are.
      auto [soft, hard] = Sys::Rlimit::getrlimit(resource);
      // Both to the minimum, so a higher hard limit comes down to it too.
      if (soft < minimum || hard < minimum) apply(resource, minimum, minimum);
    } catch (const std::exception& e) {
      errors += fmt::format("[{}] The system failed to raise RLIMIT_{} to {}: {}\n", ::getpid(),
                            resource, value_text(minimum), error_of(e));
    }
  }
  return finish(std::move(errors));
}

std::map<std::string, std::pair<uint64_t, uint64_t>> get_current_rlimits() {
  std::map<std::string, std::pair<uint64_t, uint64_t>> out;
  std::vector<std::string> names = MEMORY_RESOURCES;
  names.push_back(CORE_RESOURCE);
  for (const auto& name : names) {
    try {
      // The right side of the assignment runs first, so a getrlimit that throws leaves no entry
      // for that name.
      out[name] = Sys::Rlimit::getrlimit(name);
    } catch (const std::exception& e) {
      Debug::log_warn(fmt::format("The system failed to read RLIMIT_{}: {}", name, error_of(e)));
    }
  }
  return out;
}

int restore_rlimits(const std::map<std::string, std::vector<uint64_t>>& limits) {
  std::string errors;
  for (const auto& [resource, values] : limits) {
    if (values.size() != 2) {
      errors += fmt::format("The saved limits of RLIMIT_{} are not a soft and a hard limit.\n",
                            resource);
      continue;
    }
    try {
      // Unlike in set_rlimit the two values may differ. The kernel refuses a soft limit above the
      // hard one, and that ends up in the error text like other refusals.
      apply(resource, values[0], values[1]);
    } catch (const std::exception& e) {
      errors += fmt::format("[{}] The system failed to restore RLIMIT_{} to {} and {}: {}\n",
                            ::getpid(), resource, value_text(values[0]), value_text(values[1]),
                            error_of(e));
    }
  }
  return finish(std::move(errors));
}

int set_open_files_to_maximum() {
  double limit = static_cast<double>(DEFAULT_OPEN_FILES_MAXIMUM);
  std::ifstream in(NR_OPEN_FILE);
  std::string line;
  // A file that cannot be read, or a first line that does not start with a positive number, leaves
  // the default in place.
  if (in && std::getline(in, line)) {
    char* end = nullptr;
    double v = std::strtod(line.c_str(), &end);
    if (end != line.c_str() && v > 0) limit = v;
  }
  // The kernel refuses a NOFILE limit above nr_open even to root, so its own figure is the highest
  // that can be asked for.
  return set_rlimit(limit, {"NOFILE"});
}

}  // namespace Zembra::Rlimit
