// Zembra::Signal::Numbers: Linux signal names (without the "SIG" prefix)
// and their x86-64 numbers.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace Zembra::Signal::Numbers {

const std::map<std::string, int, std::less<>>& SIGNAL_NUMBER();
// The number of a signal name ("TERM" or "SIGTERM"), or nothing.
std::optional<int> number_of(std::string_view name);

}  // namespace Zembra::Signal::Numbers
