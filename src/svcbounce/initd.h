// Zembra::SvcBounce::Initd: the init directory and the program search path
// of the restart library: finding a service's init script, the installed
// and disabled answers for callers outside the command, and PATH.
#pragma once

#include <string>

namespace Zembra::SvcBounce::Initd {

// The init directory.
extern std::string INIT_D_DIR;

// 1 when the init directory holds an executable regular file under the
// service's exact name, else 0.  Throws the name-validation exception for a
// name that is not a single file-name component.
int has_service_via_initd(const std::string& service);

}  // namespace Zembra::SvcBounce::Initd

namespace Zembra::SvcBounce {

// The program directories that setuppath keeps, in their order.
extern const char* const kProgramDirs[6];
// The service whose init script is never looked for.
inline constexpr const char* kExcludedInitService = "clamd";
// Pieces of the partial and the numeric match of getinitfile (the service
// name, quoted, follows them).
inline constexpr const char* kPartialPattern = "^";
inline constexpr const char* kNumericPattern = "^\\d+[-_]";
// The two services that _is_installed treats specially, the program that
// the first needs, and the init scripts that show either installed.
inline constexpr const char* kFirstSpecialService = "rsyslog";
inline constexpr const char* kSecondSpecialService = "syslogd";
extern std::string gl_special_program_path;  // "/sbin/rsyslogd"
inline constexpr const char* kSyslogProbeNames[4] = {"syslog", kSecondSpecialService, "rsyslogd",
                                                     kFirstSpecialService};
// Where find_mysqladmin looks, and the tool's name after the directory.
extern const char* const kMysqladminDirs[3];
inline constexpr const char* kMysqladminTail = "/mysqladmin";

// Sets PATH to those of the fixed program directories that exist.
void setuppath();

// The path of the service's init script, or "" when systemd knows the
// service or no executable script in the init directory fits: the exact
// name in any letter case wins; else the first entry that begins with the
// name, else the first numbered one ("10-name").
std::string getinitfile(const std::string& service);

// 0 for the first special service when its program is missing, and for
// both special services when neither systemd nor an init script knows
// them; 1 otherwise.
int _is_installed(const std::string& service);

// 1 when the service is not installed or its first disable marker is a
// regular file, else 0.  Throws the name-validation exception for a name
// that is not a single file-name component.
int is_service_disabled(const std::string& service);

// The database administration tool, or "".
std::string find_mysqladmin();

}  // namespace Zembra::SvcBounce
