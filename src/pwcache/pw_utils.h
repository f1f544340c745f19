// Zembra::PwUtils: small account helpers.
#pragma once

#include <string>
#include <string_view>

namespace Zembra::PwUtils {

// The uid of a user given by name or by uid: a uid comes back unchanged; a
// name is looked up without the shadow file.  An empty user raises the
// missing-parameter exception; an unknown name raises user-not-found.
std::string normalize_to_uid(std::string_view user);

}  // namespace Zembra::PwUtils
