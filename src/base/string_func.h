// Zembra::StringFunc: small text helpers used across the areas.
#pragma once

#include <cstddef>
#include <cstdint>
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

// The length of the well-formed UTF-8 sequence at byte `i` of `s` (1 for
// ASCII) with its code point in `cp`; 0 when the bytes there are not one (a
// stray continuation byte, a truncated or overlong sequence, a surrogate,
// beyond U+10FFFF).
size_t utf8_sequence_at(std::string_view s, size_t i, uint32_t& cp);

// Whether line ends and tabs pass through escape_control_characters.
enum class LineBreaks { Escape, Keep };
// `text` with its control characters written as escapes (\n, \r, \t,
// \xHH): C0 controls, DEL, C1 controls (U+0080 to U+009F) and every byte
// that is not part of well-formed UTF-8, so that a terminal shows it as
// text and obeys nothing in it.  With LineBreaks::Keep, newlines and tabs
// stay as they are (a multi-line text keeps its lines).  Every text that
// comes from outside the command (a daemon's output, a log line, a name
// from the command line) goes through this before it is shown or logged.
std::string escape_control_characters(std::string_view text, LineBreaks line_breaks = LineBreaks::Escape);

}  // namespace Zembra::StringFunc
