// Zembra::Term::ANSIColor::Solarize: colour descriptions in the names of
// the Solarized scheme (base03 .. base3, yellow, orange, red, magenta,
// violet, blue, cyan, green, with on_ for the background), turned into the
// terminal colours of a 256-, 16- or 8-colour table chosen by the colour
// depth of TERM.  Names a table does not hold pass through unchanged.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "output/ansi_color.h"

namespace Zembra::Term::ANSIColor::Solarize {

using Palette = std::map<std::string_view, std::string_view>;

const Palette& palette_256();
const Palette& palette_16();
const Palette& palette_8();

// The list form's leading element: one colour description.
struct ColorSpec {
  std::string_view spec;
};

// The start sequence of the description, the texts and ANSI_RESET; the
// texts joined unchanged when the depth is 0 or colouring is not safe.
std::string colored(ColorSpec spec, std::initializer_list<std::string_view> texts);
// The text coloured with the names (each mapped through the table).
std::string colored(std::string_view text, const std::vector<std::string>& names);

// Colour description -> start sequence, made once per description.
const std::map<std::string, std::string>& _get_cached_colors();
// The colour depth in use (0: no colour) and its table (nullptr for none).
int _cached_max_colors();
const Palette* _cached_palette();

// When true, the caches are cleared on every call instead of once.
inline bool _disable_init_once = false;
void _init_once();
// Drops every decision now (for tests).
void _clear_cache();

}  // namespace Zembra::Term::ANSIColor::Solarize
