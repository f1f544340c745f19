// Zembra::OS::SysBootstrap: detection of the distribution from the OS
// release file, kept on disk in a symbolic link whose target text holds the
// five identity fields ("linux|ubuntu|22|04|3"), so that later processes
// need not parse the file again.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Zembra::OS::SysBootstrap {

// The release file (KEY=value, values optionally in double or single quotes)
// and its keys.  As os-release(5) says, the second file serves only while
// the first is missing (a dangling link counts as missing).
inline std::string OS_RELEASE_FILE = "/etc/os-release";
inline std::string OS_RELEASE_FALLBACK = "/usr/lib/os-release";
inline constexpr std::string_view kDistroKey = "ID";
inline constexpr std::string_view kVersionIdKey = "VERSION_ID";
inline constexpr std::string_view kVersionKey = "VERSION";
inline constexpr std::string_view kCodenameKey = "VERSION_CODENAME";
// The distributions this one derives from, closest first.
inline constexpr std::string_view kDistroLikeKey = "ID_LIKE";
// While this file exists the distribution is the derivative, whatever the
// release file says.
inline std::string DERIVATIVE_MARKER_FILE = "/etc/armorlinux-release";
inline constexpr std::string_view kDerivativeName = "armorlinux";
// The cache link, inside the two directories (created 0711, in this order).
inline std::string CACHE_DIR = "/var/zembra";
inline std::string CACHE_SUBDIR = "/var/zembra/caches";
inline std::string CACHE_LINK = "/var/zembra/caches/os_info";
// While a link can be read here, the cache is never stale and never flushed.
inline std::string CUSTOM_OS_LINK = "/var/zembra/custom_os";
inline constexpr char kFieldSeparator = '|';
// The platform's name for the operating-system family.
inline constexpr std::string_view kPlatformOs = "linux";
// get_os_info answers only callers that pass this.
inline constexpr std::string_view GUARD_PHRASE = "os-detection-allowed";

// distro, major, minor and build as read; nullopt where the file gave none.
// A release without any version (Debian testing and sid, Arch) has no
// major, and minor and build 0; its identity's major is empty.
struct Release {
  std::string distro;
  std::optional<std::string> major, minor, build;
};

// os, distro, major, minor, build.  Throws for a wrong guard, an unreadable
// release file, or a release that leaves distro, major, minor or build empty.
std::vector<std::string> get_os_info(std::string_view guard);
// The cached fields, or nullopt when there is no fresh, well-formed cache.
std::optional<std::vector<std::string>> _read_os_info_cache();
// nullopt when the file names no distribution; throws when it cannot be read.
std::optional<Release> _read_os_release();
// The words of the release file's ID_LIKE while the file names `distro` (as
// _read_os_release gives it); none when it names another distribution, has
// no ID_LIKE or cannot be read.
std::vector<std::string> _read_os_release_like(std::string_view distro);
// The value of KEY (unquoted) while the release file names `distro` with
// major `major` (as _read_os_release gives them); none otherwise.
std::optional<std::string> _read_os_release_value(std::string_view distro, std::string_view major,
                                                  std::string_view key);
// The release file that is read: the first unless it is missing.
std::string _release_file();
// Writes the cache link; false (nothing written) unless root.
bool _cache_os_info(const std::vector<std::string>& fields);

}  // namespace Zembra::OS::SysBootstrap
