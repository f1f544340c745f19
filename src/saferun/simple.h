// Zembra::SafeRun::Simple: run a command (program and arguments, never a
// shell) and get what it printed.  No time-out and no input: the child
// inherits our standard input.  After every call last_child_status() is the
// child's wait status, or -1 when the program was not run (then the result
// is unset).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace Zembra::SafeRun::Simple {

enum Flag : int {
  KEEP_STDERR = 0,   // standard output captured, standard error left alone
  MERGE_STDERR = 1,  // both captured into one text
  NULL_STDERR = 2,   // standard output captured, standard error discarded
  NULL_STDOUT = 3,   // standard error captured, standard output discarded
};

// Left out of the child's environment.
extern const char* const REMOVED_ENV_VARS[4];

std::optional<std::string> saferun(const std::vector<std::string>& command);
std::optional<std::string> saferunallerrors(const std::vector<std::string>& command);
std::optional<std::string> saferunnoerror(const std::vector<std::string>& command);
std::optional<std::string> saferunonlyerrors(const std::vector<std::string>& command);
std::optional<std::string> saferun_r(const std::vector<std::string>& command);

std::optional<std::string> _call_saferun(const std::vector<std::string>& command, int flag = 0);
std::optional<std::string> _saferun_r(const std::vector<std::string>& command, int flag = 0);

}  // namespace Zembra::SafeRun::Simple
