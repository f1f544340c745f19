// Zembra::Proc::Basename: the program part of a command-line word.
#pragma once

#include <string>
#include <string_view>

namespace Zembra::Proc::Basename {

// "" for an empty word; a word holding white space is cut to its first
// white-space-separated part; a word beginning with "/" gives its last
// non-empty path component ("" when it is only slashes); any other word is
// returned as it is.
std::string getbasename(std::string_view word);

}  // namespace Zembra::Proc::Basename
