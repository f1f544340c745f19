// Zembra::Output: the object that receives the typed messages of a run
// (errors, warnings, successes, plain output, debug lines, headers) and shows
// them.  The base class writes every message as one JSON object per line, for
// programs that read the output; Output::Formatted (formatted.h) renders text
// lines, Output::Formatted::Plain (plain.h) the plain pieces,
// Output::Formatted::Terminal (formatted_terminal.h) adds colours and
// Output::Formatted::HTML (html.h) renders escaped HTML.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "logging/finally.h"

namespace Zembra {

class Exception;
class LocaleString;

// Fields of a message given as a map, in the caller's order.  The text is
// the entry "msg".
using OutputMessageMap = std::vector<std::pair<std::string, std::string>>;

// What a message carries: a text, or a map that holds the text under "msg".
// Phrases and exceptions become their text; a list becomes its lines.
class OutputContents {
 public:
  OutputContents() = default;
  OutputContents(std::string text) : text_(std::move(text)) {}
  OutputContents(const char* text) : text_(text ? text : "") {}
  OutputContents(std::string_view text) : text_(text) {}
  OutputContents(const LocaleString& phrase);
  OutputContents(const Exception& e);
  OutputContents(const std::vector<std::string>& lines);
  OutputContents(OutputMessageMap map) : map_(std::move(map)), is_map_(true) {}

  bool is_map() const { return is_map_; }
  const OutputMessageMap& map() const { return map_; }
  // The text: the "msg" entry of a map (empty when it has none).
  std::string text() const;

 private:
  std::string text_;
  OutputMessageMap map_;
  bool is_map_ = false;
};

// Where a message comes from: none, local (0), remote (1), or a map that
// names a remote host under "host".
class OutputSource {
 public:
  OutputSource() = default;  // none
  OutputSource(int code) : code_(code), kind_(Kind::Code) {}
  OutputSource(std::map<std::string, std::string> map) : map_(std::move(map)), kind_(Kind::Map) {}

  bool is_none() const { return kind_ == Kind::None; }
  bool is_map() const { return kind_ == Kind::Map; }
  int code() const { return code_; }
  const std::map<std::string, std::string>& map() const { return map_; }
  bool has_host() const { return is_map() && map_.count("host") != 0; }

 private:
  enum class Kind { None, Code, Map };
  int code_ = 0;
  std::map<std::string, std::string> map_;
  Kind kind_ = Kind::None;
};

// The record of the parent job this output belongs to.
struct OutputParentJob {
  std::string pid;
  std::string queue;
  std::string child_number;
  std::string item_name;
  std::string item;
};


class Output {
 public:
  class Formatted;

  using MessageMap = OutputMessageMap;
  using Contents = OutputContents;
  using Source = OutputSource;
  using ParentJob = OutputParentJob;

  struct Options {
    int filehandle = 1;  // standard output
    Source source{};
    std::optional<ParentJob> parent{};
  };

  static inline const Source SOURCE_NONE{};
  static constexpr int SOURCE_LOCAL = 0;
  static constexpr int SOURCE_REMOTE = 1;
  static constexpr int COMPLETE_MESSAGE = 0;
  static constexpr int PARTIAL_MESSAGE = 1;
  static constexpr int NOT_PREPENDED_MESSAGE = 0;
  static constexpr int PREPENDED_MESSAGE = 1;

  // Message type words.  error, warn and debug are the logger's level words.
  static constexpr std::string_view TYPE_ERROR = "error";
  static constexpr std::string_view TYPE_WARN = "warn";
  static constexpr std::string_view TYPE_DEBUG = "debug";
  static constexpr std::string_view TYPE_SUCCESS = "success";
  static constexpr std::string_view TYPE_OUT = "out";
  static constexpr std::string_view TYPE_HEADER = "header";
  // Two further failure words, shown like errors.
  static constexpr std::string_view TYPE_FAIL = "fail";
  static constexpr std::string_view TYPE_FATAL = "fatal";

  // What an output object becomes when it is put into JSON.
  static constexpr std::string_view TO_JSON_TEXT = "[Zembra::Output object]";
  // Warned when the indent level is lowered below 0.
  static constexpr std::string_view INDENT_UNDERFLOW_WARNING =
      "The output indent level is already 0; it cannot be lowered further.";

  // Debug messages are shown only while this is true (the package switch).
  static inline bool debug_enabled = false;

  Output() : Output(Options{}) {}
  explicit Output(Options options);
  virtual ~Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Renders one message.  The base answers whether the write succeeded.
  virtual bool message(std::string_view type, const Contents& contents, const Source& source = {},
                       int partial = COMPLETE_MESSAGE, int prepend = NOT_PREPENDED_MESSAGE);

  bool error(const Contents& c, const Source& s = {}, int partial = COMPLETE_MESSAGE);
  bool warn(const Contents& c, const Source& s = {}, int partial = COMPLETE_MESSAGE);
  bool warning(const Contents& c, const Source& s = {}, int partial = COMPLETE_MESSAGE) {
    return warn(c, s, partial);
  }
  bool success(const Contents& c, const Source& s = {}, int partial = COMPLETE_MESSAGE);
  bool out(const Contents& c, const Source& s = {}, int partial = COMPLETE_MESSAGE);
  bool info(const Contents& c, const Source& s = {}, int partial = COMPLETE_MESSAGE) {
    return out(c, s, partial);
  }
  bool header(const Contents& c, const Source& s = {}, int partial = COMPLETE_MESSAGE);
  // Dropped (false, nothing written) while debug_enabled is false.
  bool debug(const Contents& c, const Source& s = {}, int partial = COMPLETE_MESSAGE);

  // Shows one line of a program's output as error, warn or out by its words.
  void output_highlighted_message(std::string_view line);
  // The type output_highlighted_message chooses for a line.
  static std::string_view classify_line(std::string_view line);
  // The header, the text's non-empty lines one level deeper, an empty line.
  void display_message_set(std::string_view header, std::string_view text);

  int increase_indent_level();
  int decrease_indent_level();
  int get_indent_level() const { return indent_level_; }
  void reset_indent_level() { indent_level_ = 0; }
  // Raises the indent level until the guard goes.
  [[nodiscard]] Finally create_indent_guard();

  bool set_source(Source source) {
    source_ = std::move(source);
    return true;
  }
  const Source& source() const { return source_; }
  int filehandle() const { return filehandle_; }
  const std::optional<ParentJob>& parent() const { return parent_; }
  std::string_view TO_JSON() const { return TO_JSON_TEXT; }

  // The error number of the first write of any output object that failed
  // in this process (a full device, a pipe whose reader has gone), or 0:
  // the command reports output that was lost instead of ending quietly.
  static int first_write_error() { return first_write_error_; }
  static void _reset_write_error() { first_write_error_ = 0; }

 protected:
  // Hook for subclasses: further fields of the JSON record.
  virtual void _MESSAGE_ADDITIONS(std::vector<std::pair<std::string, std::string>>& fields) const {}
  // Writes all of `data` on the handle; false when the write failed.
  bool _write(std::string_view data) const;
  static void _warn(std::string_view text);

  static inline int first_write_error_ = 0;

  int filehandle_;
  Source source_;
  std::optional<ParentJob> parent_;
  int indent_level_ = 0;
};

}  // namespace Zembra
