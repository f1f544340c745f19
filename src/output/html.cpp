#include "output/html.h"

#include "errors/carp.h"

namespace Zembra {

std::string Output::Formatted::HTML::escape(std::string_view text) { return Carp::html_escape(text); }

std::string Output::Formatted::HTML::_indent() const {
  std::string out;
  for (int i = 0; i < indent_level_; ++i) out += INDENT_UNIT;
  return out;
}

std::string Output::Formatted::HTML::_format_text(std::string_view color, std::string_view text) {
  std::string escaped = escape(text);
  if (color.empty()) return escaped;
  // Colour words are the formatter's own constants; they are escaped anyway,
  // so no text can leave the attribute.
  std::string classes;
  size_t pos = 0;
  while (pos < color.size()) {
    size_t end = color.find(' ', pos);
    if (end == std::string_view::npos) end = color.size();
    if (end > pos) {
      if (!classes.empty()) classes += ' ';
      classes += CLASS_PREFIX;
      classes += escape(color.substr(pos, end - pos));
    }
    pos = end + 1;
  }
  return "<span class=\"" + classes + "\">" + escaped + "</span>";
}

}  // namespace Zembra
