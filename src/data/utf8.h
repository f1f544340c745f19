// Zembra::UTF8: byte strings and the characters (code points) they encode.
//
// Strings are UTF-8 bytes throughout the system.  These helpers count and
// split them by character.  A byte that does not start a valid UTF-8
// sequence counts as one character of its own value (as Latin-1 would), so
// every byte string has a character form and nothing is lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Zembra::UTF8 {

// True when `text` is well-formed UTF-8: shortest forms only, no surrogates
// (U+D800..U+DFFF), nothing above U+10FFFF.
bool is_valid(std::string_view text);
// Byte offset of the first invalid sequence, or npos when there is none.
size_t first_invalid(std::string_view text);

// The length of the well-formed UTF-8 sequence at byte `i` of `s` (1 for
// ASCII) with its code point in `cp`; 0 when the bytes there are not one (a
// stray continuation byte, a truncated or overlong sequence, a surrogate,
// beyond U+10FFFF).
size_t decode_one(std::string_view s, size_t i, uint32_t& cp);

// The code points of the text, in order.
std::vector<uint32_t> get_unicode_as_code_point_list(std::string_view text);
// The number of code points.
size_t char_count(std::string_view text);
// The characters of the text, each as its own byte string.
std::vector<std::string> get_unicode_as_character_list(std::string_view text);
// The UTF-8 bytes of one code point (appended to `out`).
void append_code_point(std::string& out, uint32_t cp);

// The parts joined.  Both are byte strings here; the two names keep the
// direction that the caller means.
std::string get_unicode_string_from_bytes_string(const std::vector<std::string>& parts);
std::string get_bytes_string_from_unicode_string(const std::vector<std::string>& parts);

}  // namespace Zembra::UTF8
