// Zembra::Output::Formatted::Plain: text output without colour.
#pragma once

#include <string>
#include <string_view>

#include "output/formatted.h"

namespace Zembra {

// Text passes through untouched and the colour argument is ignored.
class Output::Formatted::Plain : public Output::Formatted {
 public:
  // One indent character per level.
  static constexpr char INDENT_CHAR = ' ';
  static constexpr std::string_view NEW_LINE = "\n";

  using Output::Formatted::Formatted;

 protected:
  // Level 3 gives three spaces, level 0 an empty string. The cast needs a level of 0 or more: a
  // negative one would become a huge length.
  std::string _indent() const override { return std::string(static_cast<size_t>(indent_level_), INDENT_CHAR); }
  std::string _format_text(std::string_view /*color*/, std::string_view text) override {
    return std::string(text);
  }
  std::string _new_line() const override { return std::string(NEW_LINE); }
};

}  // namespace Zembra
