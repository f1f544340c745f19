#include "data/utf8.h"

#include "base/string_func.h"

namespace Zembra::UTF8 {

size_t decode_one(std::string_view s, size_t i, uint32_t& cp) { return StringFunc::utf8_sequence_at(s, i, cp); }

namespace {

template <typename F>
void each_code_point(std::string_view s, F&& f) {
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp;
    size_t len = decode_one(s, i, cp);
    if (len == 0) {
      cp = static_cast<unsigned char>(s[i]);
      len = 1;
    }
    f(cp, i, len);
    i += len;
  }
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += p;
  return out;
}

}  // namespace

size_t first_invalid(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    // Fast path over ASCII.
    while (i < n && static_cast<unsigned char>(text[i]) < 0x80) ++i;
    if (i >= n) break;
    uint32_t cp;
    size_t len = decode_one(text, i, cp);
    if (len == 0) return i;
    i += len;
  }
  return std::string_view::npos;
}

bool is_valid(std::string_view text) { return first_invalid(text) == std::string_view::npos; }

std::vector<uint32_t> get_unicode_as_code_point_list(std::string_view text) {
  std::vector<uint32_t> out;
  each_code_point(text, [&](uint32_t cp, size_t, size_t) { out.push_back(cp); });
  return out;
}

size_t char_count(std::string_view text) {
  size_t n = 0;
  each_code_point(text, [&](uint32_t, size_t, size_t) { ++n; });
  return n;
}

std::vector<std::string> get_unicode_as_character_list(std::string_view text) {
  std::vector<std::string> out;
  each_code_point(text, [&](uint32_t, size_t at, size_t len) { out.emplace_back(text.substr(at, len)); });
  return out;
}

void append_code_point(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string get_unicode_string_from_bytes_string(const std::vector<std::string>& parts) { return join(parts); }
std::string get_bytes_string_from_unicode_string(const std::vector<std::string>& parts) { return join(parts); }

}  // namespace Zembra::UTF8
