/*
 * Splits, joins, lower-cases and escapes text, and reads environment flags, with no state kept
 * between calls. The escaping walks its input byte by byte and hands anything from 0x80 up to the
 * UTF-8 reader, whose length and code point decide whether the sequence is copied or written as
 * hex escapes.
 */
#include "base/string_func.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace Zembra::StringFunc {

std::string lower(std::string s) {
  // The cast matters because std::tolower is undefined for negative values other than EOF, which a
  // signed char can hold.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  // "a\n" gives one line, since pos then equals the size, while "a\n\nb" gives "a", "" and "b".
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      out.emplace_back(text.substr(pos));
      break;
    }
    out.emplace_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

bool env_true(const char* name) {
  const char* v = std::getenv(name);
  return v && *v && std::string_view(v) != "0";
}

std::string join(const std::vector<std::string>& words, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += sep;
    out += words[i];
  }
  return out;
}

std::string join(const std::vector<std::string>& words, char sep) {
  return join(words, std::string_view(&sep, 1));
}

size_t utf8_sequence_at(std::string_view s, size_t i, uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len;
  uint32_t min;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 through 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // The lead byte alone cannot exclude these: E0 80 80 decodes to 0, below 0x800, and F4 90 80 80
  // to 0x110000.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

namespace {

void append_hex_escape(std::string& out, unsigned char c) {
  char buf[5];
  std::snprintf(buf, sizeof buf, "\\x%02x", unsigned(c));
  out += buf;
}

}  // namespace

std::string escape_control_characters(std::string_view piece, LineBreaks line_breaks) {
  const bool keep = line_breaks == LineBreaks::Keep;
  std::string out;
  out.reserve(piece.size());
  for (size_t i = 0; i < piece.size();) {
    const auto c = static_cast<unsigned char>(piece[i]);
    if (c >= 0x80) {
      // Characters beyond ASCII pass when they are well-formed UTF-8 and not
      // C1 controls (U+0080 to U+009F, which a terminal may obey as it does
      // the 8-bit byte 0x9b, CSI); every other byte is written as an escape.
      uint32_t cp = 0;
      size_t len = utf8_sequence_at(piece, i, cp);
      if (len > 0 && cp > 0x9F) {
        out.append(piece, i, len);
      } else {
        // A malformed sequence gives up just one byte, so the next byte is examined afresh and may
        // start a valid character.
        if (len == 0) len = 1;
        for (size_t k = 0; k < len; ++k) append_hex_escape(out, static_cast<unsigned char>(piece[i + k]));
      }
      i += len;
      continue;
    }
    if (c >= 0x20 && c != 0x7f) {
      out += char(c);
    } else if (keep && (c == '\n' || c == '\t')) {
      out += char(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      append_hex_escape(out, c);
    }
    ++i;
  }
  return out;
}

}  // namespace Zembra::StringFunc
