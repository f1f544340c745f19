// Zembra::Monvexd::Tiny: the service monitor's suspensions.  A service that
// is stopped on request gets a file named after it in the suspension
// directory holding the epoch second until which the monitor leaves it
// alone.
#pragma once

#include <ctime>
#include <map>
#include <optional>
#include <string>

namespace Zembra::Monvexd::Tiny {

inline std::string service_suspend_dir = "/var/zembra/monvexd/suspended";
inline std::string monvexd_conf = "/etc/zembra/monvexd.conf";
inline constexpr const char* VERSION = "1.0";
inline constexpr long DEFAULT_SUSPENSION_DELAY = 70;
inline constexpr long MAX_SUSPENSION_DELAY = 3600;

using SuspensionMap = std::map<std::string, std::optional<std::string>>;

// Writes now + delay (0 or no delay: 70; at most 3600) into the service's
// file (named by the service in lower case, whatever case it was given in), mode 0600, replacing an older one.  False when the directory could
// not be made, is not one that only root controls (a link, another
// account's directory, one its group or others may write), or the write
// failed (each with one warning).  A name holding "/"
// throws std::invalid_argument.
bool suspend_service(const std::string& service, long delay = 0, std::time_t now = 0);
// 1 while suspended, 0 once expired; nothing when the map is empty, the name
// is empty, or no expiry time is found.
std::optional<int> is_service_suspended(const SuspensionMap& map, const std::string& service);
// Every suspension file (names not beginning with "."), or nothing.
std::optional<SuspensionMap> load_service_suspensions();
// The number of files removed (0 also when the directory is refused as
// suspend_service refuses it).
int resume_service(const std::string& service);
std::string _service_suspend_file(const std::string& service);
// The suspension directory, opened as FileUtils::Open::open_owned_directory
// does (-1 with errno for a link, another account's directory or one that
// its group or others may write).
int _open_suspend_dir();
bool _create_dir_if_needed();

}  // namespace Zembra::Monvexd::Tiny

namespace Zembra::Monvexd::Tiny::Suspended {

inline std::string suspend_file = "/var/zembra/monvexd/suspend_all";
// 1 while the monitor-wide flag file exists.
int is_suspended();

}  // namespace Zembra::Monvexd::Tiny::Suspended
