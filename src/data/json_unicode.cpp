#include "data/json_unicode.h"

#include <fmt/format.h>

#include "data/utf8.h"
#include "errors/exception.h"

namespace Zembra::JSON::Unicode {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the escape "\uXXXX" at `at`, or -1 when there is none.
long escape_at(const std::string& s, size_t at) {
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
  long v = 0;
  for (size_t k = at + 2; k < at + 6; ++k) {
    int h = hex_value(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

[[noreturn]] void surrogate_error(const char* what, long n) {
  throw Zembra::Exception::create_base_raw(fmt::format("JSON text holds {} surrogate \\u{:04X}", what, n));
}

}  // namespace

size_t replace_unicode_escapes_with_utf8(std::string& text) {
  if (text.find("\\u") == std::string::npos) return 0;
  std::string out;
  out.reserve(text.size());
  size_t count = 0;
  size_t copied = 0;  // text[0, copied) is in `out` already
  size_t i = 0;
  const size_t n = text.size();
  while (true) {
    i = text.find('\\', i);
    if (i == std::string::npos || i + 1 >= n) break;
    long v = escape_at(text, i);
    if (v < 0) {  // some other escape, such as "\\" or "\"": skip it whole
      i += 2;
      continue;
    }
    if (v < 32 || v == '"' || v == '\\') {
      i += 6;
      continue;
    }
    out.append(text, copied, i - copied);
    if ((v & 0xFC00) == 0xDC00) surrogate_error("an unpaired trailing", v);
    if ((v & 0xFC00) == 0xD800) {
      long low = escape_at(text, i + 6);
      if (low < 0) surrogate_error("a leading", v);
      if ((low & 0xFC00) != 0xDC00) surrogate_error("a leading", v);
      Zembra::UTF8::append_code_point(out, 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00));
      i += 12;
      count += 2;
    } else {
      Zembra::UTF8::append_code_point(out, static_cast<uint32_t>(v));
      i += 6;
      ++count;
    }
    copied = i;
  }
  if (count == 0) return 0;
  out.append(text, copied, std::string::npos);
  text = std::move(out);
  return count;
}

}  // namespace Zembra::JSON::Unicode
