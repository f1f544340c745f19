/*
 * Writes each message as one JSON record per line to a file descriptor. The helpers for single
 * message types all go through the virtual message(), so a subclass that overrides it changes them
 * together. Program output can be classified line by line as error, warning or plain output, and
 * the indent level applies to whatever is written while it is raised.
 */
#include "output/output.h"

// Must precede the include: pcre2.h uses it to map the generic function names to the 8-bit
// library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "data/json.h"
#include "base/value.h"
#include "errors/carp.h"
#include "errors/exception.h"
#include "errors/locale_string.h"

namespace Zembra {

namespace {

// Field names of the JSON record, beside "pid" and "contents".
constexpr const char* kFieldIndent = "indent";
constexpr const char* kFieldType = "type";
constexpr const char* kFieldPartial = "partial";
constexpr const char* kFieldSource = "source";

// Line classification of program output, case-insensitive, first match wins.
constexpr const char* kErrorPattern =
    R"((?:(?:(?<!log-)error|(?<![a-zA-Z\.])err)[\]\s:]|:\s*bad \S+ name|\* (?:DIE|FATAL)|\] E ))";
constexpr const char* kWarnPattern = R"((?:warn(?:ing)?[\]\s:]|\] W ))";

// Owns a compiled pattern and one match buffer. search() writes to that buffer although it is
// const, so one object must not be searched by two threads at once.
class CaselessPattern {
 public:
  explicit CaselessPattern(const char* pattern) {
    int err = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                          PCRE2_CASELESS, &err, &offset, nullptr);
    if (!code_) throw std::logic_error(std::string("bad output pattern: ") + pattern);
    data_ = pcre2_match_data_create_from_pattern(code_, nullptr);
  }
  ~CaselessPattern() {
    pcre2_match_data_free(data_);
    pcre2_code_free(code_);
  }
  bool search(std::string_view s) const {
    // PCRE2 reports both "no match" and a matching error as negative numbers, so either one gives
    // false.
    return pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, 0, data_,
                       nullptr) >= 0;
  }

 private:
  pcre2_code* code_ = nullptr;
  pcre2_match_data* data_ = nullptr;
};

}  // namespace

OutputContents::OutputContents(const LocaleString& phrase) : text_(phrase.to_string()) {}
OutputContents::OutputContents(const Exception& e) : text_(e.to_string()) {}
// Line ends go between the lines only: {"a", "b"} becomes "a\nb".
OutputContents::OutputContents(const std::vector<std::string>& lines) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) text_ += '\n';
    text_ += lines[i];
  }
}

// A map is reduced to the value of its first "msg" entry, or to empty text without one.
std::string OutputContents::text() const {
  if (!is_map_) return text_;
  for (const auto& [k, v] : map_)
    if (k == "msg") return v;
  return {};
}

Output::Output(Options options)
    : filehandle_(options.filehandle),
      source_(std::move(options.source)),
      parent_(std::move(options.parent)) {}

bool Output::message(std::string_view type, const Contents& contents, const Source& source,
                     int partial, int /*prepend*/) {
  const Source& src = source.is_none() ? source_ : source;
  Data::Value record = Data::Value::object();
  record[kFieldIndent] = indent_level_;
  record["pid"] = static_cast<int>(::getpid());
  record[kFieldType] = std::string(type);
  if (contents.is_map()) {
    Data::Value map = Data::Value::object();
    for (const auto& [k, v] : contents.map()) map[k] = v;
    record["contents"] = std::move(map);
  } else {
    record["contents"] = contents.text();
  }
  // Any non-zero value is recorded as PARTIAL_MESSAGE.
  record[kFieldPartial] = partial ? PARTIAL_MESSAGE : COMPLETE_MESSAGE;
  std::vector<std::pair<std::string, std::string>> extra;
  _MESSAGE_ADDITIONS(extra);
  // Runs after the fields above are set, so an addition with the same name replaces them; the
  // source is set later still.
  for (const auto& [k, v] : extra) record[k] = v;
  if (!src.is_none()) {
    if (src.is_map()) {
      Data::Value map = Data::Value::object();
      for (const auto& [k, v] : src.map()) map[k] = v;
      record[kFieldSource] = std::move(map);
    } else {
      record[kFieldSource] = src.code();
    }
  }
  std::string line = JSON::Dump(record);
  line += '\n';
  return _write(line);
}

// Returns false on failure, when part of the data may already be written. Only the first error
// number is kept, so later failures do not hide the original cause.
bool Output::_write(std::string_view data) const {
  // One write for the whole record; only a short write or EINTR loops.
  while (!data.empty()) {
    ssize_t n = ::write(filehandle_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (first_write_error_ == 0) first_write_error_ = errno ? errno : EIO;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Output::_warn(std::string_view text) { Carp::warn(text); }

bool Output::error(const Contents& c, const Source& s, int partial) {
  return message(TYPE_ERROR, c, s, partial);
}
bool Output::warn(const Contents& c, const Source& s, int partial) {
  return message(TYPE_WARN, c, s, partial);
}
bool Output::success(const Contents& c, const Source& s, int partial) {
  return message(TYPE_SUCCESS, c, s, partial);
}
bool Output::out(const Contents& c, const Source& s, int partial) {
  return message(TYPE_OUT, c, s, partial);
}
bool Output::header(const Contents& c, const Source& s, int partial) {
  return message(TYPE_HEADER, c, s, partial);
}
bool Output::debug(const Contents& c, const Source& s, int partial) {
  // False here means that nothing was written because debugging is off, not that a write failed.
  if (!debug_enabled) return false;
  return message(TYPE_DEBUG, c, s, partial);
}

// Errors are tested first, so "warning: error: x" counts as an error.
std::string_view Output::classify_line(std::string_view line) {
  static const CaselessPattern error_re(kErrorPattern);
  static const CaselessPattern warn_re(kWarnPattern);
  if (error_re.search(line)) return TYPE_ERROR;
  if (warn_re.search(line)) return TYPE_WARN;
  return TYPE_OUT;
}

void Output::output_highlighted_message(std::string_view line) {
  message(classify_line(line), Contents(line));
}

void Output::display_message_set(std::string_view header_text, std::string_view text) {
  message(TYPE_HEADER, Contents(std::string(header_text) + "\n"));
  const int saved = indent_level_;
  // Set from the saved value and restored on both exits, so an exception while writing does not
  // leave later messages indented.
  indent_level_ = saved + 1;
  try {
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string_view::npos) end = text.size();
      // Blank lines within the text are skipped.
      if (end > pos) output_highlighted_message(text.substr(pos, end - pos));
      pos = end + 1;
    }
  } catch (...) {
    indent_level_ = saved;
    throw;
  }
  indent_level_ = saved;
  message(TYPE_OUT, Contents("\n"));
}

int Output::increase_indent_level() { return ++indent_level_; }

int Output::decrease_indent_level() {
  // The level stays at zero, so an unmatched decrease warns but does not unbalance later
  // indentation.
  if (indent_level_ <= 0) {
    indent_level_ = 0;
    _warn(INDENT_UNDERFLOW_WARNING);
    return 0;
  }
  return --indent_level_;
}

// The guard's action holds a pointer to this object, so the object must outlive the guard.
Finally Output::create_indent_guard() {
  increase_indent_level();
  return Finally([this] { decrease_indent_level(); });
}

}  // namespace Zembra
