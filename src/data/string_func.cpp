#include "data/string_func.h"

#include <cctype>

namespace Zembra::StringFunc {

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace Zembra::StringFunc
