// Zembra::UTF8::Strict: insist that a text is valid UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace Zembra::UTF8::Strict {

// Leading text of the error for invalid UTF-8; the text follows in hex.
inline constexpr std::string_view kInvalidMessage = "The text is not valid UTF-8: ";
// Bytes of the text shown in the error at most.
inline constexpr size_t kMaxHexBytes = 256;

// Answers `text` when it is valid UTF-8 (Zembra::UTF8::is_valid); otherwise
// throws a plain Zembra::Exception that shows the text in hexadecimal.
std::string& decode(std::string& text);

}  // namespace Zembra::UTF8::Strict
