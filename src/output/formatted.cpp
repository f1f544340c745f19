/*
 * Renders messages as readable lines instead of records. Known types are split into lines, each
 * given the parent prefix, indent, prepended text and colour; unknown types are written as one
 * tagged line. Whether a message starts on a fresh line is remembered between calls, so partial
 * messages can be continued. Subclasses supply the indent, colouring and line end through virtual
 * methods, and the result goes out in one _write() call.
 */
#include "output/formatted.h"

#include <fmt/format.h>

namespace Zembra {

namespace {

// The parent-job prefix: "[" pid "]" sep queue "." child sep name item ": ".
constexpr std::string_view kPrefixOpen = "[";
constexpr std::string_view kPrefixClose = "]";
constexpr std::string_view kPrefixSeparator = "|";
constexpr std::string_view kQueueChildJoin = ".";
constexpr std::string_view kPrefixEnd = ": ";
constexpr size_t kPidWidth = 6;
constexpr size_t kQueueWidth = 10;
// One character is kept, so an item name "domain" shows as "d" directly before the item.
constexpr size_t kItemNameWidth = 1;
constexpr size_t kItemWidth = 16;

// Frames of a message type the formatter does not know.
constexpr std::string_view kUnknownTypeOpen = "[";
constexpr std::string_view kUnknownTypeClose = "] ";
constexpr std::string_view kUnknownKeyValue = "=";
constexpr std::string_view kUnknownEntryJoin = ", ";

// A text cut or padded with blanks to `width` characters (UTF-8 aware).
std::string fixed_length(std::string_view text, size_t width, bool align_right) {
  std::string cut;
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Bytes of the form 10xxxxxx continue a UTF-8 character; the others start one. Stopping only
    // at a start byte keeps the last character whole, and a two-byte "é" counts as one.
    if ((c & 0xC0) != 0x80) {
      if (chars == width) break;
      ++chars;
    }
    cut += text[i];
  }
  if (chars >= width) return cut;
  std::string pad(width - chars, ' ');
  return align_right ? pad + cut : cut + pad;
}

// The key is the raw value alone, so each field needs its own map: width and alignment must be the
// same for all entries of a map. The entries stay for the life of the object.
const std::string& cached_field(std::map<std::string, std::string>& cache, const std::string& raw,
                                size_t width, bool align_right) {
  auto it = cache.find(raw);
  if (it == cache.end()) it = cache.emplace(raw, fixed_length(raw, width, align_right)).first;
  return it->second;
}

}  // namespace

std::string_view Output::Formatted::color_for_type(std::string_view type, const Source& source) {
  if (type == TYPE_ERROR || type == TYPE_FAIL || type == TYPE_FATAL) return COLOR_ERROR;
  if (type == TYPE_WARN) return COLOR_WARN;
  if (type == TYPE_SUCCESS) return COLOR_SUCCESS;
  if (type == TYPE_HEADER) return COLOR_HEADER;
  // Output of a remote host is set apart by colour; local output stays uncoloured.
  if (type == TYPE_OUT || type == TYPE_DEBUG) return source.has_host() ? COLOR_REMOTE : "";
  return {};
}

bool Output::Formatted::message(std::string_view type, const Contents& contents,
                                const Source& source, int partial, int prepend) {
  // A source given with the call wins over the one set at construction.
  const Source& src = source.is_none() ? source_ : source;
  const bool known = type == TYPE_ERROR || type == TYPE_FAIL || type == TYPE_FATAL ||
                     type == TYPE_WARN || type == TYPE_SUCCESS || type == TYPE_HEADER ||
                     type == TYPE_OUT || type == TYPE_DEBUG;
  if (known) {
    _safe_render_message(contents.text(), color_for_type(type, src), partial, prepend);
    return true;
  }
  // A map of type "custom" reads "[custom] a=1, b=2".
  std::string line = fmt::format("{}{}{}", kUnknownTypeOpen, type, kUnknownTypeClose);
  if (contents.is_map()) {
    bool first = true;
    for (const auto& [k, v] : contents.map()) {
      if (!first) line += kUnknownEntryJoin;
      first = false;
      line += k;
      line += kUnknownKeyValue;
      line += v;
    }
  } else {
    line += contents.text();
  }
  // The empty colour still passes through _format_text(), which the HTML subclass needs for
  // escaping. This path adds no indent or parent prefix and leaves last_message_had_newline_
  // unchanged.
  _write(_format_text("", line) + _new_line());
  return true;
}

bool Output::Formatted::reset() {
  indent_level_ = 0;
  last_message_had_newline_ = true;
  return true;
}

// Requires parent_ to be set. For pid "123", queue "queue", child "4", name "domain" and item
// "example" the text is "[   123]|queue.4   |dexample         : ", so columns line up across jobs.
std::string Output::Formatted::_parent_prefix() {
  const ParentJob& p = *parent_;
  std::string text(kPrefixOpen);
  text += cached_field(fmt_cache_pid_, p.pid, kPidWidth, true);
  text += kPrefixClose;
  text += kPrefixSeparator;
  text += cached_field(fmt_cache_queue_child_number_,
                       p.queue + std::string(kQueueChildJoin) + p.child_number, kQueueWidth, false);
  text += kPrefixSeparator;
  text += cached_field(fmt_cache_item_name_, p.item_name, kItemNameWidth, false);
  text += cached_field(fmt_cache_item_, p.item, kItemWidth, false);
  text += kPrefixEnd;
  return format_message(COLOR_PARENT_PREFIX, text);
}

void Output::Formatted::_safe_render_message(std::string_view text, std::string_view color,
                                             int partial, int prepend) {
  const std::string nl = _new_line();
  // Recorded before trailing line ends are dropped, because a partial message that ends in one
  // still completes its line.
  const bool ended_with_newline = !text.empty() && text.back() == '\n';

  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  // Trailing empty lines are removed, so "a\nb\n\n" gives two lines. An empty message keeps one
  // empty line, which lets "\n" print a blank line.
  if (lines.empty()) lines.emplace_back();

  const bool last_gets_newline = !partial || ended_with_newline;
  // Text that continues a partial message must not be indented in the middle of its line. The flag
  // still describes the previous message here and is updated only after rendering.
  const bool with_indent = last_message_had_newline_;
  const std::string indent = with_indent ? _indent() : std::string();
  const std::string prefix = parent_ ? _parent_prefix() : std::string();
  const std::string prepended = prepend ? _prepend_message() : std::string();

  std::string rendered;
  for (size_t i = 0; i < lines.size(); ++i) {
    const bool gets_newline = i + 1 < lines.size() || last_gets_newline;
    rendered += prefix;
    rendered += indent;
    rendered += prepended;
    // Colouring line by line keeps the prefix, indent and line ends outside the colour.
    rendered += format_message(color, lines[i]);
    if (gets_newline) rendered += nl;
  }
  last_message_had_newline_ = last_gets_newline;
  _write(rendered);
}

}  // namespace Zembra
