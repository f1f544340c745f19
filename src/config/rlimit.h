// Zembra::Rlimit: the resource-limit policy for services.  The memory
// limit comes from the server configuration key `maxmem` (MiB; absent: the
// floor of Zembra::Maxmem; 0, negative, empty or not a number: unlimited;
// positive below the floor: the floor); the core-file limit follows
// `coredump` (the memory limit when true, else 0).
//
// Every setting puts the soft and the hard limit at the value asked for, so
// that a child (an unprivileged one in particular) cannot raise the limit
// again; the command runs as root and can lift a hard limit later where a
// step asks for that.  The policy functions never throw: refusals are
// collected, logged once as a warning, and answered with 0.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Zembra::Rlimit {

// The two resources that the memory limit applies to.
extern const std::vector<std::string> MEMORY_RESOURCES;
inline constexpr const char* CORE_RESOURCE = "CORE";
// The kernel's per-process maximum of open files (tests point it at a file
// of their own).
inline std::string NR_OPEN_FILE = "/proc/sys/fs/nr_open";
inline constexpr uint64_t DEFAULT_OPEN_FILES_MAXIMUM = 1048576;
inline constexpr const char* UNLIMITED_WORD = "unlimited";

// The server configuration (the cached loader; tests put their own).
extern std::function<std::map<std::string, std::string>()> config_source;

// Limit in bytes (unset or 0: the configured memory limit) for the given
// resources (empty: the memory resources); CORE is set on every call.
int set_rlimit(std::optional<double> limit = std::nullopt,
               const std::vector<std::string>& resources = {});
int set_rlimit_to_infinity();
// Raises the memory resources to at least `minimum` bytes: where the soft
// or the hard limit is below it, both become the minimum (a higher hard
// limit comes down to it).
int set_min_rlimit(uint64_t minimum);
// The soft and hard limits of the memory resources and CORE.
std::map<std::string, std::pair<uint64_t, uint64_t>> get_current_rlimits();
// Sets each resource to its [soft, hard] as given; a value that is not two numbers
// is reported and skipped.
int restore_rlimits(const std::map<std::string, std::vector<uint64_t>>& limits);
int set_open_files_to_maximum();

// The configured memory limit in bytes and the `coredump` value.
std::pair<double, std::string> _get_server_setting_or_default();
double _mebibytes_to_bytes(double mib);

}  // namespace Zembra::Rlimit
