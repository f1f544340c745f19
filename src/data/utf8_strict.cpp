#include "data/utf8_strict.h"

#include <algorithm>

#include "data/utf8.h"
#include "errors/exception.h"

namespace Zembra::UTF8::Strict {

std::string& decode(std::string& text) {
  if (Zembra::UTF8::is_valid(text)) return text;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string msg(kInvalidMessage);
  const size_t shown = std::min(text.size(), kMaxHexBytes);
  for (size_t i = 0; i < shown; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    msg += kHex[c >> 4];
    msg += kHex[c & 15];
  }
  if (shown < text.size()) msg += "...";
  throw Zembra::Exception::create_base_raw(std::move(msg));
}

}  // namespace Zembra::UTF8::Strict
