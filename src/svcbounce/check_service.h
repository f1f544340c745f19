// Zembra::SvcBounce::check_service: is a service running, and how was it found?
//
// The answer is a status text: one line that begins with the service name
// and ends with a line break, or "" when the service is not running.  The
// method text inside it says which checks found the process; it stands
// between " [" and "]" and is built from the method words below, joined by
// "+" ("systemd", "systemd+/proc", "pidfile+/proc", "/proc", "owner", ...).
//
// doomedprocess kills the stray processes of a service, never this process
// or one of its ancestors.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Zembra::SvcBounce {

inline constexpr std::string_view kMethodSystemd = "systemd";
inline constexpr std::string_view kMethodPidfile = "pidfile";
inline constexpr std::string_view kMethodProc = "/proc";
inline constexpr std::string_view kSuffixProc = "+/proc";
inline constexpr std::string_view kMethodOwner = "owner";
inline constexpr std::string_view kSuffixOwner = "+owner";

// Unit types of the systemd step.
inline constexpr std::string_view kTypeActiveOnly = "oneshot";    // active state alone
inline constexpr std::string_view kTypeFirstInGroup = "forking";  // first cgroup pid
inline constexpr std::string_view kTypeMainProcess = "simple";    // main pid, running
inline constexpr std::string_view kSubStateRunning = "running";

// Path of the process filesystem; tests may point it elsewhere.
extern std::string gl_proc_root;

struct CheckOptions {
  std::optional<std::string> service = {};
  std::optional<std::string> pid = {};
  std::optional<std::string> check_method = {};
  std::optional<std::string> pidfile = {};
  std::optional<std::string> user = {};
  std::optional<bool> ignore_systemd = {};
  // Travels to the fallback check; with the three below it is also the
  // evidence that the pid-file step asks of the process that a pid file
  // names (ServiceManager::PidIdentity).
  std::optional<std::string> command_line_regex = {};
  std::optional<std::string> pid_exe = {};
  std::optional<std::string> service_binary = {};
  std::vector<std::string> doomed_rules = {};
};

// The status text of the service, "" when it is not running.
std::string check_service(const CheckOptions& options);

// The check asked when none of the steps of check_service settles the
// question.  The default scans the process table for command_line_regex.
using FallbackCheck = std::function<std::string(const CheckOptions&)>;
extern FallbackCheck gl_fallback_check_service;
std::string default_fallback_check_service(const CheckOptions& options);

// True when the process filesystem is there.
bool _has_proc();

// What doomedprocess kills: processes whose program name equals one of
// NAMES (any letter case), or whose command line matches PATTERN (PCRE2,
// caseless).  An empty rule matches nothing.
struct DoomedRules {
  std::vector<std::string> names = {};
  std::optional<std::string> pattern = {};
  bool empty() const;
};

// Kills the processes named by RULES, sparing this process and its
// ancestors; returns 1 when at least one was signalled and all of them
// ended within the waits, else 0.  WAIT_TIME 0 means 15 s.  ALLOWED_OWNERS
// (user names or uids) limits whose processes may be killed.
int doomedprocess(const DoomedRules& rules, bool verbose, double wait_time = 0,
                  const std::vector<std::string>* allowed_owners = nullptr);

// The pids of the processes that doomedprocess would kill for RULES and
// ALLOWED_OWNERS, as they are now: what is left of them after a kill.
std::vector<pid_t> doomed_survivors(const DoomedRules& rules,
                                    const std::vector<std::string>* allowed_owners = nullptr);

}  // namespace Zembra::SvcBounce
