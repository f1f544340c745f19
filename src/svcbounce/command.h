// Zembra::SvcBounce::Command: the body of the restart command
// (svcbounce_base and its per-service names).  main() hands it the program
// name and the arguments; it runs the self-check hook, writes the
// invocation log line, and then `run`: takes the service and the action
// from the name and the arguments, refuses what it cannot handle, builds
// the service object, dispatches the action or a custom action, and turns
// the outcome into output and an exit status.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "servicemanager/base.h"

namespace Zembra::SvcBounce::Command {

// The invocation log (one line per logged run, mode 0600).
extern std::string INVOCATION_LOG;

// Fixed words of the command line.
// An argument holding this word keeps the run out of the invocation log.
inline constexpr const char* kNoLogWord = "-nolog";
// The command's own name and the service it would name: it runs only under
// a per-service name, never as itself.
inline constexpr const char* kGenericNameWord = "/svcbounce_base";
inline constexpr const char* kGenericServiceWord = "base";
// The service part of svcbounce_service: the service comes from the first
// argument that is not an option.
inline constexpr const char* kPlaceholderWord = "service";
inline constexpr const char* kHelpOption = "--help";
inline constexpr const char* kEntryOption = "--verbose";
inline constexpr const char* kToleranceOption = "--tolerant";
// An argument holding this word leaves out the PHP process manager's status.
inline constexpr const char* kFpmSkipWord = "--skip-fpm";
inline constexpr const char* kPlainTextOutcomeKind = "Services::Message";

// The whole program: standard descriptors, self-check, invocation log, run,
// end of process.  Returns the exit status; the teardown is marked on every
// return (Zembra::Destruct).
int main_entry(int argc, char** argv);

// Opens the null device on each of descriptors 0 to 2 that is closed;
// false when it cannot.
bool ensure_standard_descriptors();
inline constexpr const char* kNullDevice = "/dev/null";
// The exit status when descriptors 0 to 2 cannot be made open.
inline constexpr int kNoStandardDescriptorsStatus = 1;

// One run over RunContext::argv(); returns 0 or 255, or leaves through
// ExitRequest (caught by main_entry) or a thrown error (a text ending).
int run();

// The run's service object, or nullptr before the factory returned it.
ServiceManager::Base* get_current_service();

bool _parent_is_systemd();

// Writes the invocation log line unless the parent is init or an argument
// holds the no-log word.
void write_invocation_log(const std::string& program, const std::vector<std::string>& args);
// A piece of the log line (or a refused program name) with its control
// characters written as escapes (\n, \r, \t, \xHH): C0 controls, DEL, C1
// controls (U+0080 to U+009F) and every byte that is not part of well-formed
// UTF-8, so that each logged run stays one line that a terminal shows as
// text.
std::string escape_control_characters(const std::string& piece);
// The parent's command line as the log line shows it.
std::string cleaned_cmdline(const std::string& raw);

// Name handling: the action word and the service of a program name, or
// nullopt when the name does not match.
struct NameParts {
  std::string action;
  std::string service;
};
std::optional<NameParts> parse_program_name(const std::string& program);

}  // namespace Zembra::SvcBounce::Command
