// Zembra::SvcBounce: the restart library's option vocabulary: the action
// codes, the option words of the command, the option parser and the choice
// of the output object.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "output/output.h"
#include "servicemanager/restart_library.h"

namespace Zembra::SvcBounce {

// Action codes.
inline constexpr int RESTART = 1;
inline constexpr int STOP = -1;
inline constexpr int RELOAD = -2;

// The two characters that begin the long options.
inline constexpr const char* kLongOptionPrefix = "--";

// Option words (without the prefix).  The four negatable flags also take
// "no" or "no-" in front of their name.
inline constexpr const char* kOptStatus = "status";
inline constexpr const char* kOptCheck = "check";
inline constexpr const char* kOptVerbose = "verbose";
inline constexpr const char* kOptDebug = "debug";
inline constexpr const char* kOptRestartAttempts = "attempt";
inline constexpr const char* kOptStop = "stop";
inline constexpr const char* kOptReload = "reload";
inline constexpr const char* kOptRestart = "restart";
inline constexpr const char* kOptGraceful = "graceful";

// Printed before a check's output when SVCBOUNCE_CHECKMODE_HEADER is true.
inline constexpr const char* kCheckModeHeader = "svcbounce: check mode\n";

using ServiceManager::ParsedOptions;

// Parses the process-wide argument list (RunContext::argv), leaves the
// unparsed words in it, prints the check-mode header when asked for, and
// returns the six results.  Never fails on account of the words.
ParsedOptions parseargv();

// The output object of a run: the HTML formatter when a word contains
// "html", else the terminal formatter.
std::shared_ptr<Output> get_formatted_output_object(
    const std::vector<std::string>& words);

std::vector<std::string> _get_argv();
void _set_argv(std::vector<std::string> words);

// A copy of the server configuration (Zembra::Config::LoadZqConf::loadzqconf).
std::map<std::string, std::string> loadzqconfig();

// Zembra::AccessIds::runasuser: runs `code` in a child as `user`; the
// child's wait status.
int runasuser(const std::string& user, const std::function<int()>& code);
// Zembra::AccessIds::SetUids::setuids: all ids of the process to `uid` and
// `gid` (and the groups of `user_name` when given); 1.
int setuids(uid_t uid, gid_t gid, const std::string& user_name = "");

// Raises a plain error with the message.
[[noreturn]] void _croak(const std::string& message);

}  // namespace Zembra::SvcBounce
