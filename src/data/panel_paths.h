// Zembra::PanelPaths: where the panel's own installation keeps its
// programs.  The restart command is installed there (the build reads
// BIN_DIR from this file for its install rules), and the rules that tell
// the panel's own programs apart look there: colour only for programs run
// from BIN_DIR, and a command line naming the restart command is never a
// service's process.
#pragma once

#include <string_view>

namespace Zembra::PanelPaths {

// The panel's program directory (no trailing slash).  The build parses the
// line below: keep it one plain string literal.
inline constexpr std::string_view BIN_DIR = "/usr/local/zembra/bin";
// Every name of the restart command begins with this: svcbounce_base and
// its per-service names svcbounce_NAME.
inline constexpr std::string_view RESTART_COMMAND_STEM = "svcbounce";

}  // namespace Zembra::PanelPaths
