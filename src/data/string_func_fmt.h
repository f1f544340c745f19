// Zembra::StringFunc::Fmt: fixed-width fields and word wrapping for
// terminal text.  Widths count characters (code points), not bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace Zembra::StringFunc::Fmt {

inline constexpr int ALIGN_LEFT = 0;
inline constexpr int ALIGN_RIGHT = 1;
// Joins words on a line and pads fields.
inline constexpr char kPadding = ' ';
// Stands for a paragraph break while wrapping (a byte that text never holds).
inline constexpr char kParagraphMarker = '\x01';

// The text cut to `length` characters, or padded to it (in front for
// ALIGN_RIGHT, at the end otherwise); without a length, the text itself.
std::string fixed_length(std::string_view text, std::optional<size_t> length, int alignment = ALIGN_LEFT);

// The words of the text in lines of at most `max_width` characters (the
// joining blanks not counted; a longer word keeps a line of its own); an
// empty line between paragraphs stays; no final line end.
std::string bare_wrap(std::string_view text, size_t max_width);
// bare_wrap followed by one line end.
std::string wrap(std::string_view text, size_t max_width);

}  // namespace Zembra::StringFunc::Fmt
