// Zembra::SvcBounce::Help: the usage text of the restart command.
#pragma once

#include <optional>
#include <string>

namespace Zembra::SvcBounce::Help {

// Prints the usage (for `service` when given) to standard output and
// returns the exit status of the run.
int usage(const std::optional<std::string>& service);

}  // namespace Zembra::SvcBounce::Help
