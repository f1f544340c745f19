// Zembra::Output::Formatted: renders messages as text lines with per-type
// colours, indentation, partial lines and an optional prefix that names the
// parent job.  The pieces (indent, line end, colouring) come from the
// subclass: Plain, Terminal or HTML.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "output/output.h"

namespace Zembra {

class Output::Formatted : public Output {
 public:
  class Plain;
  class Terminal;
  class HTML;

  // Colour descriptions: colour names of the Solarized palette
  // (output/solarize.h) and attribute words, separated by blanks.
  static constexpr std::string_view COLOR_ERROR = "bold red";
  static constexpr std::string_view COLOR_WARN = "bold orange";
  static constexpr std::string_view COLOR_SUCCESS = "bold green";
  static constexpr std::string_view COLOR_HEADER = "bold blue";
  static constexpr std::string_view COLOR_REMOTE = "base01";
  static constexpr std::string_view COLOR_PARENT_PREFIX = "violet";

  // The indent comes before the prepend text.
  static constexpr int INDENT_AFTER_PREPEND = 0;

  using Output::Output;

  // Renders one message as lines; answers true (the write is not reported).
  bool message(std::string_view type, const Contents& contents, const Source& source = {},
               int partial = COMPLETE_MESSAGE, int prepend = NOT_PREPENDED_MESSAGE) override;

  // Indent level 0, and the last message counts as ended with a line end.
  bool reset();
  // The text in the colour (none for an empty description).
  std::string format_message(std::string_view color, std::string_view text) { return _format_text(color, text); }

  // The colour of a message type, or "" for none.
  static std::string_view color_for_type(std::string_view type, const Source& source);

 protected:
  virtual std::string _indent() const = 0;
  virtual std::string _format_text(std::string_view color, std::string_view text) = 0;
  virtual std::string _new_line() const = 0;
  virtual std::string _prepend_message() const { return {}; }

  void _safe_render_message(std::string_view text, std::string_view color, int partial, int prepend);
  std::string _parent_prefix();

  bool last_message_had_newline_ = true;
  // Padded parent-job fields, by raw value.
  std::map<std::string, std::string> fmt_cache_pid_;
  std::map<std::string, std::string> fmt_cache_queue_child_number_;
  std::map<std::string, std::string> fmt_cache_item_name_;
  std::map<std::string, std::string> fmt_cache_item_;
};

}  // namespace Zembra
