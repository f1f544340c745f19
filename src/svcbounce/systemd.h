// Zembra::SvcBounce::Systemd: what systemd knows about the unit of a service.
//
// Every query runs systemctl afresh; nothing is cached.  Unit names are
// formed by unit_name(): the service name plus ".service", unless the name
// already ends with ".service".  Every unit name is passed behind "--", and
// a name holding characters that no unit name may hold is never passed at
// all: the queries then answer as for a unit that systemd does not know.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Zembra::SvcBounce::Systemd {

// Property name -> value; a property printed with nothing after "=" is
// present with the empty value (which reads as unset).
using UnitProperties = std::map<std::string, std::string>;

// Path of the systemctl tool: the systemd manager's, which every run of this
// module executes too.  Tests point it at a stand-in.
extern std::string& gl_systemctl_binary;

inline constexpr std::string_view kUnitSuffix = ".service";
inline constexpr std::string_view kStateNotFound = "not-found";   // LoadState
inline constexpr std::string_view kStateLoaded = "loaded";        // LoadState
inline constexpr std::string_view kStateActive = "active";        // ActiveState
inline constexpr std::string_view kSubStateExited = "exited";     // SubState

// The properties of one listing, in the order they are asked for.
const std::vector<std::string>& needs_systemd_show_keys();

// The unit name of a service: "NAME.service", or NAME itself when it already
// ends with ".service".
std::string unit_name(std::string_view service);
// True when NAME may be handed to systemctl as a unit name.
bool is_valid_unit_name(std::string_view name);

// Value of a property, "" when missing or unset.
std::string property(const UnitProperties& record, std::string_view key);

// The unit property record (possibly empty: systemctl could not answer).
UnitProperties get_service_info_via_systemd(std::string_view service);
// The record when systemd knows the service, else nullopt.  An empty record
// (systemctl missing, killed, or printing nothing) counts as unknown.
std::optional<UnitProperties> has_service_via_systemd(std::string_view service);
// The unit's main pid as decimal text, or nullopt.  A RECORD of a loaded,
// active unit with a main pid answers at once.
std::optional<std::string> get_pid_via_systemd(std::string_view service,
                                               const UnitProperties* record = nullptr);
// The pids of the unit's control group, in the order printed.
std::vector<std::string> get_pids_via_systemd(std::string_view service);

struct CodeAndSignal {
  std::optional<std::string> active_state;
  std::optional<std::string> code;
  std::optional<std::string> signal;
};
// How the unit's main process ended, from the status report.
CodeAndSignal get_code_and_signal_via_systemd(std::string_view service);

// The properties that tell whether a unit is down, read afresh (the record
// of get_service_info_via_systemd is a snapshot of its own time).
const std::vector<std::string>& unit_state_keys();
// The unit's present state: the properties of unit_state_keys().  Empty
// when systemctl could not answer.
UnitProperties get_unit_state_via_systemd(std::string_view service);

// ActiveState when the unit is loaded, else nullopt.
std::optional<std::string> get_status_via_systemd(std::string_view service);

// Runs systemctl with WORDS, output to our own stdout/stderr; returns the
// wait status, or -1 when it could not be started.
int _run_systemctl(const std::vector<std::string>& words);

// Stops the unit; ActiveState afterwards, nullopt when the unit is not loaded.
std::optional<std::string> stop_via_systemd(std::string_view service);

struct RestartOutcome {
  std::optional<std::string> active_state;
  std::optional<std::string> main_pid;  // unset when the restart failed
};
RestartOutcome restart_via_systemd(std::string_view service);

// Result of one captured systemctl run (exposed for the manager and tests).
struct CapturedRun {
  int status = -1;          // wait status; -1 when nothing ran
  std::string output;       // standard output
};
// Runs systemctl with WORDS, standard output captured, standard error
// discarded.
CapturedRun _capture_systemctl(const std::vector<std::string>& words);

// True when a wait status is a plain exit with code 0.
bool exited_ok(int wait_status);

}  // namespace Zembra::SvcBounce::Systemd
