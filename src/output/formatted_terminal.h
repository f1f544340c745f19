// Zembra::Output::Formatted::Terminal: the plain formatter with colours.
// Colour is used only when it is safe (Zembra::Terminal) and while neither
// colour-off marker exists under product_dir.
#pragma once

#include <string>
#include <string_view>

#include "output/plain.h"

namespace Zembra {

class Output::Formatted::Terminal : public Output::Formatted::Plain {
 public:
  // The panel's state directory.
  static inline std::string product_dir = "/var/zembra";
  static constexpr std::string_view VERSION = "1.0";
  // While either file exists under product_dir, nothing is coloured.
  static constexpr std::string_view COLOR_OFF_MARKERS[] = {"disable_output_colors", "nocolor"};

  using Output::Formatted::Plain::Plain;

  // Forgets the colour-off decision.
  static void _clear_cache();

 protected:
  std::string _format_text(std::string_view color, std::string_view text) override;
};

}  // namespace Zembra
