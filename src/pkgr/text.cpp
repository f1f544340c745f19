/*
 * Cuts tool output into fields and strips white space at the ends. Results are copies, so they
 * outlive the text passed in, and white space means the six characters in is_ws, whatever the
 * locale.
 */
#include "pkgr/text.h"

#include <cstdlib>

namespace Zembra::Pkgr {

std::vector<std::string> split_on(std::string_view text, std::string_view sep) {
  std::vector<std::string> out;
  // Empty text gives no field at all, while "a," cut at "," gives "a" and an empty field.
  if (text.empty()) return out;
  size_t pos = 0;
  while (true) {
    size_t at = text.find(sep, pos);
    if (at == std::string_view::npos) {
      out.emplace_back(text.substr(pos));
      break;
    }
    out.emplace_back(text.substr(pos, at - pos));
    pos = at + sep.size();
  }
  return out;
}

namespace {
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
}  // namespace

std::vector<std::string> split_ws(std::string_view text, size_t limit) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size() && is_ws(text[pos])) ++pos;
  while (pos < text.size()) {
    // With limit 2, "a b  c " gives "a" and "b  c ": the last field keeps its inner and trailing
    // white space.
    if (limit && out.size() + 1 == limit) {
      out.emplace_back(text.substr(pos));
      break;
    }
    size_t end = pos;
    while (end < text.size() && !is_ws(text[end])) ++end;
    out.emplace_back(text.substr(pos, end - pos));
    pos = end;
    while (pos < text.size() && is_ws(text[pos])) ++pos;
  }
  return out;
}

std::string rtrim(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && is_ws(text[end - 1])) --end;
  return std::string(text.substr(0, end));
}

std::string trim(std::string_view text) {
  size_t b = 0;
  while (b < text.size() && is_ws(text[b])) ++b;
  return rtrim(text.substr(b));
}

}  // namespace Zembra::Pkgr
