// Zembra::Output::Formatted::HTML: the output object of the web interface.
// Every text it shows is HTML-escaped; colours become CSS classes.
#pragma once

#include <string>
#include <string_view>

#include "output/formatted.h"

namespace Zembra {

class Output::Formatted::HTML : public Output::Formatted {
 public:
  static constexpr std::string_view INDENT_UNIT = "&nbsp;&nbsp;";
  static constexpr std::string_view NEW_LINE = "<br />\n";
  // CSS class of a colour word: the prefix followed by the word.
  static constexpr std::string_view CLASS_PREFIX = "zembra-output-";

  using Output::Formatted::Formatted;

  // &, <, >, " and ' as entities; everything else unchanged.
  static std::string escape(std::string_view text);

 protected:
  std::string _indent() const override;
  std::string _format_text(std::string_view color, std::string_view text) override;
  std::string _new_line() const override { return std::string(NEW_LINE); }
};

}  // namespace Zembra
