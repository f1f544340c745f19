/*
 * Adds colour to text unless a marker file turns it off. The answer is looked up at the first
 * coloured text and then shared by all objects of the process.
 */
#include "output/formatted_terminal.h"

#include <sys/stat.h>

#include <optional>

#include "output/solarize.h"

namespace Zembra {

namespace {
// Empty means undecided; marker files created or removed later take effect only after
// _clear_cache().
std::optional<bool> color_off;
}

void Output::Formatted::Terminal::_clear_cache() { color_off.reset(); }

std::string Output::Formatted::Terminal::_format_text(std::string_view color,
                                                      std::string_view text) {
  if (color.empty()) return std::string(text);
  if (!color_off) {
    bool off = false;
    for (std::string_view marker : COLOR_OFF_MARKERS) {
      struct stat st {};
      // Any failure while testing counts as absent.
      if (::stat((product_dir + "/" + std::string(marker)).c_str(), &st) == 0) off = true;
    }
    color_off = off;
  }
  if (*color_off) return std::string(text);
  return Term::ANSIColor::Solarize::colored(Term::ANSIColor::Solarize::ColorSpec{color}, {text});
}

}  // namespace Zembra
