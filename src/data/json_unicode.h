// Zembra::JSON::Unicode: "\uXXXX" escapes of JSON text become UTF-8 bytes
// before the text is decoded, so decoded strings are the bytes they encode.
//
// The scan reads escapes in pairs, so an escaped backslash followed by "u"
// ("C:\\u0041") is no unicode escape and stays as it is.  A surrogate pair
// becomes the four bytes of its code point.  Escapes of control characters
// (below U+0020), of '"' and of '\' stay escapes: as bytes they would end or
// break the string.  A lone or unpaired surrogate throws a plain
// Zembra::Exception.
#pragma once

#include <cstddef>
#include <string>

namespace Zembra::JSON::Unicode {

// Rewrites `text` in place; answers the number of escapes replaced.
size_t replace_unicode_escapes_with_utf8(std::string& text);

}  // namespace Zembra::JSON::Unicode
