// Zembra::StringFunc: small text helpers used across the areas.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace Zembra::StringFunc {

// `s` with every byte lower-cased as std::tolower does.
std::string lower(std::string s);
// The lines of `text` without their newlines; a last newline ends the last
// line rather than starting an empty one.
std::vector<std::string> split_lines(std::string_view text);
// True when the environment variable is set to something other than ""
// and "0".
bool env_true(const char* name);
// WORDS with SEP between each two.
std::string join(const std::vector<std::string>& words, std::string_view sep);
std::string join(const std::vector<std::string>& words, char sep);

}  // namespace Zembra::StringFunc
