// Zembra::Term::ANSIColor: attribute and colour names to ECMA-48 select
// graphic rendition sequences.
//   attributes: clear reset bold dark faint italic underline underscore blink
//               reverse concealed
//   colours:    black red green yellow blue magenta cyan white, bright_<colour>,
//               ansi0..ansi255; each with on_ for the background
#pragma once

#include <string>
#include <string_view>

namespace Zembra::Term::ANSIColor {

// The sequence that ends colouring.
inline constexpr std::string_view ANSI_RESET = "\x1b[0m";

// The start sequence of blank-separated names ("bold red on_ansi234").
// Throws std::invalid_argument naming the first unknown name.
std::string color(std::string_view names);

}  // namespace Zembra::Term::ANSIColor
