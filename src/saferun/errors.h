// Zembra::SafeRun::Errors: the capturing shortcuts of
// Zembra::SafeRun::Simple, also as lists of lines (split at newlines,
// trailing empty lines dropped; empty when the program was not run).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace Zembra::SafeRun::Errors {

std::optional<std::string> saferunallerrors(const std::vector<std::string>& command);
std::optional<std::string> saferunnoerror(const std::vector<std::string>& command);
std::optional<std::string> saferunonlyerrors(const std::vector<std::string>& command);
std::vector<std::string> saferunallerrors_lines(const std::vector<std::string>& command);
std::vector<std::string> saferunnoerror_lines(const std::vector<std::string>& command);
std::vector<std::string> saferunonlyerrors_lines(const std::vector<std::string>& command);

std::vector<std::string> _split_lines(const std::optional<std::string>& text);

}  // namespace Zembra::SafeRun::Errors
