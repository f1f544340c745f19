// Startup logs and program launch of the restart library: a service's
// program (or its init script) is started with everything it writes on its
// standard output and standard error going to the service's startup log,
// either detached (the call returns once the program runs) or waited for
// in a new session (the call returns when it has ended and leaves its exit
// status in SafeRun::last_child_status()).
//
// Programs are run from argument lists, never through a shell.  A service
// name reaches a path only after it passed the file-name check.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "fileutils/fd.h"

namespace Zembra::SvcBounce {

// Modes of _open_startup_log.
enum class StartupLogMode { Truncate, Append };

struct LaunchOptions {
  // true: run the program in a new session and wait for its end.
  bool wait = false;
};

// Mode bits of a startup log that is created (the directory is 0700).
inline constexpr mode_t kStartupLogPermissions = 0600;
inline constexpr mode_t kStartupLogDirPermissions = 0700;
inline constexpr const char* kNullDevice = "/dev/null";
// Longest run of a waited launch, in seconds: the program is then sent
// the termination signal, and after the grace the kill signal.
extern double gl_launch_time_limit;
inline constexpr double kLaunchStopGrace = 5;
// Child status of a waited launch whose program is not an executable file.
inline constexpr int kNotExecutableStatus = 512;

// Starts CMD_AR (program path first) for SERVICE with its output in the
// startup log (emptied first when WIPE).  When systemd has a unit for the
// service and the parent of this run is init, this process becomes the
// program (nothing returns unless that fails).  Returns the pid of the
// launch, or nullopt (see the launches below).
std::optional<pid_t> logged_startup(const std::string& service, bool wipe,
                                    const std::vector<std::string>& cmd_ar,
                                    LaunchOptions options = {});

// The startup log of SERVICE_NAME opened for writing; throws the
// name-validation exception or IO::FileOpenError (path, mode, error).
FileUtils::Fd _open_startup_log(const std::string& service_name, StartupLogMode mode);

// Creates DIR with mode 0700 when it is no directory; a failure is logged.
void _mkdir_or_log_failure(const std::string& dir);

// The startup log's text (for a service with a unit, the unit's status
// output), or nullopt when there is none or it is empty.
std::optional<std::string> fetch_startup_log(const std::string& real_service_name);

// Appends MSG unchanged to the startup log (nothing at all for an empty
// MSG).  Returns 1.
int append_to_startup_log(const std::string& real_service_name, const std::string& msg);

// The detached launch: the program runs in a session of its own, adopted by
// init.  Returns its pid; throws IO::ExecError (error, path) when it could
// not be started; nullopt when the launch could not even be prepared.
std::optional<pid_t> _start_as_daemon(const std::string& path, int start_log_fd,
                                      const std::vector<std::string>& args);

// The capture-and-wait launch.  Returns the pid of the (ended) session
// leader; nullopt, with child status 512, when PATH is no executable
// regular file.  A program ended by a signal, or stopped after
// gl_launch_time_limit, gives exit code 128 + the signal.
std::optional<pid_t> _start_capture_and_wait(const std::string& path, int start_log_fd,
                                             const std::vector<std::string>& args);

// Runs the command made of WORDS (each split at single spaces) in a new
// session with no input and all output discarded, and waits for it.
// Returns the pid of the session leader; the child status holds the exit
// code (1 when the command could not be run).
pid_t nooutputsystem(const std::vector<std::string>& words);

// The command of nooutputsystem: trailing empty words dropped, each word
// split at every single space, trailing empty pieces of a word dropped.
std::vector<std::string> _split_command_words(const std::vector<std::string>& words);

}  // namespace Zembra::SvcBounce
