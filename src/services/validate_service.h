// Zembra::Validate::Service: which texts are acceptable service names.  The
// run lock, the startup logs and the service logs put service names into
// paths and command lines, so the set is narrow: letters, digits, "_" and
// "-", and never a leading "-".
#pragma once

#include <string_view>

namespace Zembra::Validate::Service {

// 1 for a non-empty name of allowed characters that does not begin with
// "-", else 0.
int is_valid(std::string_view name);

}  // namespace Zembra::Validate::Service
