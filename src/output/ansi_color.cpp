/*
 * Turns blank-separated attribute and colour names into one terminal escape sequence. Each word is
 * translated on its own to a numeric parameter, and the parameters are joined with semicolons in
 * the order given. An empty translation marks an unknown word and ends in an exception.
 */
#include "output/ansi_color.h"

#include <array>
#include <stdexcept>

namespace Zembra::Term::ANSIColor {

namespace {

// The order matters: a colour's index is added to the base code.
constexpr std::array<std::string_view, 8> kColors = {"black", "red",     "green", "yellow",
                                                      "blue",  "magenta", "cyan",  "white"};

struct Attribute {
  std::string_view name;
  int code;
};
constexpr Attribute kAttributes[] = {
    {"clear", 0},     {"reset", 0},      {"bold", 1},  {"dark", 2},    {"faint", 2},
    {"italic", 3},    {"underline", 4},  {"underscore", 4}, {"blink", 5}, {"reverse", 7},
    {"concealed", 8},
};

// The SGR parameter of one name, or "" when it is unknown.
std::string code_of(std::string_view name) {
  for (const auto& a : kAttributes)
    if (a.name == name) return std::to_string(a.code);
  bool background = false;
  // Attributes were matched before this point, so "on_bold" finds no colour and is unknown.
  if (name.substr(0, 3) == "on_") {
    background = true;
    name.remove_prefix(3);
  }
  // At most three digits are accepted, so `n` stays below 1000 and cannot overflow before the
  // range check.
  if (name.substr(0, 4) == "ansi" && name.size() > 4 && name.size() <= 7) {
    int n = 0;
    for (char c : name.substr(4)) {
      if (c < '0' || c > '9') return {};
      n = n * 10 + (c - '0');
    }
    if (n > 255) return {};
    return (background ? "48;5;" : "38;5;") + std::to_string(n);
  }
  bool bright = false;
  if (name.substr(0, 7) == "bright_") {
    bright = true;
    name.remove_prefix(7);
  }
  for (size_t i = 0; i < kColors.size(); ++i) {
    if (kColors[i] != name) continue;
    // "red" has index 1: 31 plain, 41 with "on_", 91 with "bright_" and 101 with "on_bright_".
    int base = bright ? (background ? 100 : 90) : (background ? 40 : 30);
    return std::to_string(base + static_cast<int>(i));
  }
  return {};
}

}  // namespace

// "bold red on_ansi234" yields the parameters "1;31;48;5;234". Text with only blanks gives an
// empty string, not a bare sequence, which terminals would take as a reset.
std::string color(std::string_view names) {
  std::string params;
  size_t pos = 0;
  while (pos < names.size()) {
    size_t end = names.find_first_of(" \t", pos);
    if (end == std::string_view::npos) end = names.size();
    if (end > pos) {
      std::string_view word = names.substr(pos, end - pos);
      std::string code = code_of(word);
      if (code.empty()) throw std::invalid_argument("Invalid attribute name " + std::string(word));
      if (!params.empty()) params += ';';
      params += code;
    }
    pos = end + 1;
  }
  if (params.empty()) return {};
  return "\x1b[" + params + "m";
}

}  // namespace Zembra::Term::ANSIColor
