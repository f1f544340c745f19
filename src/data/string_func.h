// Zembra::StringFunc: small text helpers used across the areas.
#pragma once

#include <string>

namespace Zembra::StringFunc {

// `s` with every byte lower-cased as std::tolower does.
std::string lower(std::string s);

}  // namespace Zembra::StringFunc
