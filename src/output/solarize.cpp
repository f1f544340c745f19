/*
 * Wraps text in terminal colour sequences chosen from Solarized colour names. Both colored() forms
 * pass through _init_once() and then coloring(), which settles the depth, the table and the
 * permission to colour and keeps them in the statics below. Names are then mapped through the
 * chosen table and color() makes the start sequence. The ColorSpec form keeps its sequences in
 * start_sequences; the form with a name list works them out on each call.
 */
#include "output/solarize.h"

#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "output/terminal.h"

namespace Zembra::Term::ANSIColor::Solarize {

namespace {

std::optional<int> max_colors;
// Null both before the depth is known and when the depth is 0; max_colors tells the two apart.
const Palette* palette = nullptr;
std::optional<bool> safe;
std::map<std::string, std::string> start_sequences;
bool init_done = false;

// A set max_colors marks the decision as taken, so a later change of TERM counts only after
// _clear_cache(). An unset TERM is looked up as an empty name, and an unknown depth becomes 0.
void take_depth() {
  if (max_colors) return;
  const char* term = std::getenv("TERM");
  max_colors = Zembra::Terminal::get_max_colors_for_terminal(term ? term : "").value_or(0);
  if (*max_colors >= 256) palette = &palette_256();
  else if (*max_colors >= 16) palette = &palette_16();
  else if (*max_colors > 0) palette = &palette_8();
  else palette = nullptr;
}

// take_depth() must come first, because the return line reads *max_colors.
bool coloring() {
  take_depth();
  if (!safe) safe = Zembra::Terminal::it_is_safe_to_colorize() == 1;
  return *max_colors > 0 && *safe;
}

// At depth 256, "bold red on_base03" becomes "bold ansi160 on_ansi234": bold is not in the table
// and stays. Runs of spaces shrink to one.
std::string mapped_names(std::string_view words) {
  std::string out;
  size_t pos = 0;
  while (pos < words.size()) {
    size_t end = words.find(' ', pos);
    if (end == std::string_view::npos) end = words.size();
    if (end > pos) {
      std::string_view w = words.substr(pos, end - pos);
      if (palette) {
        if (auto it = palette->find(w); it != palette->end()) w = it->second;
      }
      if (!out.empty()) out += ' ';
      out += w;
    }
    pos = end + 1;
  }
  return out;
}

}  // namespace

const Palette& palette_256() {
  static const Palette p = {
      {"base03", "ansi234"},     {"base02", "ansi235"},     {"base01", "ansi240"},
      {"base00", "ansi241"},     {"base0", "ansi244"},      {"base1", "ansi245"},
      {"base2", "ansi254"},      {"base3", "ansi230"},      {"yellow", "ansi136"},
      {"orange", "ansi166"},     {"red", "ansi160"},        {"magenta", "ansi125"},
      {"violet", "ansi61"},      {"blue", "ansi33"},        {"cyan", "ansi37"},
      {"green", "ansi64"},       {"on_base03", "on_ansi234"}, {"on_base02", "on_ansi235"},
      {"on_base01", "on_ansi240"}, {"on_base00", "on_ansi241"}, {"on_base0", "on_ansi244"},
      {"on_base1", "on_ansi245"}, {"on_base2", "on_ansi254"}, {"on_base3", "on_ansi230"},
      {"on_yellow", "on_ansi136"}, {"on_orange", "on_ansi166"}, {"on_red", "on_ansi160"},
      {"on_magenta", "on_ansi125"}, {"on_violet", "on_ansi61"}, {"on_blue", "on_ansi33"},
      {"on_cyan", "on_ansi37"},  {"on_green", "on_ansi64"},
  };
  return p;
}

// Names without an entry, such as red or yellow, keep their own word, so orange must move to
// bright_red to stay distinct from red.
const Palette& palette_16() {
  static const Palette p = {
      {"base03", "bright_black"},      {"base02", "black"},
      {"base01", "bright_green"},      {"base00", "bright_yellow"},
      {"base0", "bright_blue"},        {"base1", "bright_cyan"},
      {"base2", "white"},              {"base3", "bright_white"},
      {"orange", "bright_red"},        {"violet", "bright_magenta"},
      {"on_base03", "on_bright_black"}, {"on_base02", "on_black"},
      {"on_base01", "on_bright_green"}, {"on_base00", "on_bright_yellow"},
      {"on_base0", "on_bright_blue"},  {"on_base1", "on_bright_cyan"},
      {"on_base2", "on_white"},        {"on_base3", "on_bright_white"},
  };
  return p;
}

// Several names share a colour here: base03 and base02 both give black, and orange looks the same
// as red.
const Palette& palette_8() {
  static const Palette p = {
      {"base03", "black"},       {"base02", "black"},      {"base01", "green"},
      {"base00", "yellow"},      {"base0", "blue"},        {"base1", "cyan"},
      {"base2", "white"},        {"base3", "white"},       {"orange", "red"},
      {"violet", "magenta"},     {"on_base03", "on_black"}, {"on_base02", "on_black"},
      {"on_base01", "on_green"}, {"on_base00", "on_yellow"}, {"on_base0", "on_blue"},
      {"on_base1", "on_cyan"},   {"on_base2", "on_white"}, {"on_base3", "on_white"},
  };
  return p;
}

// Leaves init_done alone; the next use takes the decisions again. The sequences must go together
// with the palette they were mapped through.
void _clear_cache() {
  max_colors.reset();
  palette = nullptr;
  safe.reset();
  start_sequences.clear();
}

// _disable_init_once works only if set before the first normal call, since init_done is tested
// first.
void _init_once() {
  if (init_done) return;
  _clear_cache();
  if (!_disable_init_once) init_done = true;
}

const std::map<std::string, std::string>& _get_cached_colors() { return start_sequences; }

int _cached_max_colors() {
  _init_once();
  take_depth();
  return *max_colors;
}

const Palette* _cached_palette() {
  _init_once();
  take_depth();
  return palette;
}

std::string colored(ColorSpec spec, std::initializer_list<std::string_view> texts) {
  _init_once();
  std::string joined;
  for (std::string_view t : texts) joined += t;
  if (!coloring()) return joined;
  auto it = start_sequences.find(std::string(spec.spec));
  // The key is the description before mapping. A failed description is stored too, as an empty
  // sequence, so color() does not throw for it again.
  if (it == start_sequences.end()) {
    std::string seq;
    try {
      seq = color(mapped_names(spec.spec));
    } catch (const std::invalid_argument&) {
      seq.clear();  // an unknown name: this description stays uncoloured
    }
    it = start_sequences.emplace(std::string(spec.spec), seq).first;
  }
  if (it->second.empty()) return joined;
  return it->second + joined + std::string(ANSI_RESET);
}

std::string colored(std::string_view text, const std::vector<std::string>& names) {
  _init_once();
  if (!coloring()) return std::string(text);
  std::string words;
  for (const auto& n : names) {
    if (!words.empty()) words += ' ';
    words += n;
  }
  try {
    std::string seq = color(mapped_names(words));
    if (seq.empty()) return std::string(text);
    return seq + std::string(text) + std::string(ANSI_RESET);
  } catch (const std::invalid_argument&) {
    return std::string(text);
  }
}

}  // namespace Zembra::Term::ANSIColor::Solarize
