// Text helpers shared by the parsers of the package-tool output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/string_func.h"

namespace Zembra::Pkgr {

using StringFunc::split_lines;
// At every occurrence of `sep` (kept empty fields, like a literal split).
std::vector<std::string> split_on(std::string_view text, std::string_view sep);
// At runs of white space, leading white space skipped, into at most `limit`
// fields (0: no limit); the last field keeps the rest of the text.
std::vector<std::string> split_ws(std::string_view text, size_t limit = 0);
std::string trim(std::string_view text);
using StringFunc::join;
// True when the variable is set to something other than "" and "0".
using StringFunc::env_true;
std::string rtrim(std::string_view text);

}  // namespace Zembra::Pkgr
