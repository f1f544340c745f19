// Zembra::Terminal: whether it is safe to colour at all, and how many
// colours a terminal type supports (asked of infocmp once per type).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "data/panel_paths.h"

namespace Zembra::Terminal {

// Debian's ncurses infocmp.
inline std::string INFOCMP_BIN = "/usr/bin/infocmp";
// One entry per line, long capability names ("max_colors#256").
inline constexpr const char* INFOCMP_SWITCHES[] = {"-1", "-L"};
// Colour only for the panel's own programs: their path begins with this.
inline std::string INTERPRETER_DIR = std::string(PanelPaths::BIN_DIR) + "/";
// How long infocmp may take before it is killed.
inline constexpr double INFOCMP_TIMEOUT_SECONDS = 5;

// When true, the tty and program-path answers are taken anew on every check.
inline bool _disable_init_once = false;

// 1 when standard input is a terminal and the program runs from
// INTERPRETER_DIR, else 0.
int it_is_safe_to_colorize();

// The number of colours of a terminal type; nullopt for an empty type or
// when neither infocmp nor the type's name tells.  Cached per type.
std::optional<int> get_max_colors_for_terminal(std::string_view term);

// The number infocmp reports for the type (decimal or 0x-hexadecimal).
std::optional<int> _run_infocmp_to_get_max_colors(std::string_view term);
// The max_colors value in infocmp's output.
std::optional<int> _parse_infocmp_max_colors(std::string_view output);
// A terminal type that may be handed to infocmp: letters, digits and . _ + -,
// not beginning with a hyphen.
bool _is_valid_terminal_name(std::string_view term);

// Clears the tty and program-path answers (once per process unless
// _disable_init_once).
void _init_once();
// Drops the tty and program-path answers now (for tests).
void _clear_cache();
// Back to the built-in colour-depth table (for tests).
void _reset_max_colors_cache();

}  // namespace Zembra::Terminal
