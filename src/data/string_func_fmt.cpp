#include "data/string_func_fmt.h"

#include <vector>

#include "data/utf8.h"

namespace Zembra::StringFunc::Fmt {

namespace {

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

size_t chars(std::string_view s) { return is_ascii(s) ? s.size() : Zembra::UTF8::char_count(s); }

bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

}  // namespace

std::string fixed_length(std::string_view text, std::optional<size_t> length, int alignment) {
  if (!length) return std::string(text);
  std::string cut;
  if (is_ascii(text)) {
    cut = std::string(text.substr(0, *length));
  } else {
    auto list = Zembra::UTF8::get_unicode_as_character_list(text);
    for (size_t i = 0; i < list.size() && i < *length; ++i) cut += list[i];
  }
  const size_t count = chars(cut);
  if (count >= *length) return cut;
  if (alignment == ALIGN_RIGHT) return std::string(*length - count, kPadding) + cut;
  return cut + std::string(*length - count, kPadding);
}

std::string bare_wrap(std::string_view text, size_t max_width) {
  // Paragraph breaks become a word of their own.
  std::string t;
  t.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && i + 1 < text.size() && text[i + 1] == '\n') {
      t += '\n';
      t += kParagraphMarker;
      t += '\n';
      ++i;
    } else {
      t += text[i];
    }
  }
  std::vector<std::string_view> words;
  std::string_view rest = t;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && is_separator(rest[i])) ++i;
    const size_t start = i;
    while (i < rest.size() && !is_separator(rest[i])) ++i;
    if (i > start) words.push_back(rest.substr(start, i - start));
  }
  std::string result, line;
  const std::string_view marker(&kParagraphMarker, 1);
  for (auto w : words) {
    const bool paragraph = w == marker;
    if (paragraph || (!line.empty() && chars(line) + chars(w) > max_width)) {
      if (!result.empty()) result += '\n';
      result += line;
      if (paragraph) {
        result += '\n';
        line.clear();
      } else {
        line = std::string(w);
      }
    } else {
      if (!line.empty()) line += kPadding;
      line += w;
    }
  }
  if (!line.empty()) {
    if (!result.empty()) result += '\n';
    result += line;
  }
  return result;
}

std::string wrap(std::string_view text, size_t max_width) { return bare_wrap(text, max_width) + "\n"; }

}  // namespace Zembra::StringFunc::Fmt
