// Zembra::BinCheck: the restart command's self-check modes, run before
// anything else with the command's first argument: a runtime version check
// and the process's memory figure.
#pragma once

#include <optional>
#include <string>

namespace Zembra::BinCheck {

// The first argument that turns a run into a self-check: the runtime
// version check, or the report of the command's own resident memory.
inline constexpr const char* kVersionCheckWord = "--bincheck";
inline constexpr const char* kMemoryWord = "--basemem";
// The runtime version that the command is built for and the one it runs in.
inline constexpr double kExpectedRuntimeVersion = 5.042;
double runtime_version();

// Runs a self-check when `first_argument` names one; returns the exit
// status of the process then, else nullopt (the program goes on).
std::optional<int> process(const char* first_argument);
int bincheck();
int basemem();

}  // namespace Zembra::BinCheck
