#include "errors/carp.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/string_func.h"

#include "errors/time_local.h"
#include "errors/destruct.h"
#include "errors/exit_request.h"

namespace Zembra::Carp {

namespace {

// Sensitive parameter names; the routine list adds one more.
constexpr const char* kSensitiveKeys[] = {"password", "passwd", "pass", "secret",
                                          "token", "apitoken", "accesskey"};
constexpr const char* kExtraSensitiveRoutine = "authenticate";
static_assert(std::size(kSensitiveKeys) == 7);

constexpr std::string_view kOpenCurly = "\xE2\x80\x9C";
constexpr std::string_view kCloseCurly = "\xE2\x80\x9D";

constexpr std::string_view kWarnContainer = "A warning occurred while processing this directive.";
constexpr std::string_view kDieContainer = "An error occurred while processing this directive.";
constexpr std::string_view kWarnType = "warn";   // the logger's level words
constexpr std::string_view kErrorType = "error";

class Pattern {
 public:
  explicit Pattern(const std::string& text, uint32_t options = 0) {
    int err = 0;
    PCRE2_SIZE off = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.c_str()), text.size(), options, &err, &off,
                          nullptr);
    if (code_) data_ = pcre2_match_data_create_from_pattern(code_, nullptr);
  }
  ~Pattern() {
    if (data_) pcre2_match_data_free(data_);
    if (code_) pcre2_code_free(code_);
  }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  bool ok() const { return code_ && data_; }
  // A match, or an error of the matcher (a match or depth limit reached on
  // a long line, a pattern that did not compile): the sanitiser cannot tell
  // that such a line is harmless, so it counts as sensitive.  Only a clean
  // "no match" says no.
  bool search_or_fail(std::string_view s) const {
    if (!ok()) return true;
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, 0, data_, nullptr);
    return rc != PCRE2_ERROR_NOMATCH;
  }

 private:
  pcre2_code* code_ = nullptr;
  pcre2_match_data* data_ = nullptr;
};

struct Patterns {
  std::unique_ptr<Pattern> key, key_dq, function;
};

std::string join_names(bool with_extra) {
  std::string s;
  for (const char* k : kSensitiveKeys) {
    if (!s.empty()) s += '|';
    s += k;
  }
  if (with_extra) {
    s += '|';
    s += kExtraSensitiveRoutine;
  }
  return s;
}

const Patterns& patterns() {
  static const Patterns p = [] {
    Patterns q;
    // A key named as a parameter: 'password' => ..., password=..., token: ...
    const std::string quote = "(?:'|\xE2\x80\x9C|\xE2\x80\x9D)?";  // ' or a typographic quote
    // The key may carry a prefix of letters, digits and "_" (db_password,
    // mysql_pass): the panel names its secrets that way.
    std::string key = "(?ix) (?<![a-z0-9_]) " + quote + " [a-z0-9_]*? (?:" + join_names(false) + ") " + quote +
                      " \\s* (?: => | = | : | , )";
    std::string key_dq = key;
    for (char& c : key_dq)
      if (c == '\'') c = '"';
    q.key = std::make_unique<Pattern>(key);
    q.key_dq = std::make_unique<Pattern>(key_dq);
    q.function = std::make_unique<Pattern>("(?i)(?:^|[\\s:_])(?:" + join_names(true) + ")$");
    return q;
  }();
  return p;
}

std::atomic<int> g_error_count{0};
Callback g_before_notice, g_before_die_notice, g_after_die_notice;
bool g_die_hook_used = false;
int g_handlers_aside = 0;  // while > 0 the handlers only write plain lines

struct HandlersAside {
  HandlersAside() { ++g_handlers_aside; }
  ~HandlersAside() { --g_handlers_aside; }
};

bool silent() {
  return OUTPUT_FORMAT == kFormatNone || OUTPUT_FORMAT == kFormatQuiet || std::getenv(kPhpEngineEnv) != nullptr;
}

std::string file_word() { return current_file.empty() ? std::string(kDefaultFile) : current_file; }

std::string typed_text(const TypedError& e) {
  return fmt::format("Error of type {}: {}: {}", e.type, e.info, e.text);
}

std::string exception_trace(const Exception& e) {
  if (e.longmess().empty()) return safe_longmess(e.to_locale_string(), 3);
  return sanitize_longmess(e.to_locale_string() + "\n" + e.longmess());
}

void print_notice(std::string_view type, std::string_view container, std::string_view message, bool warning) {
  std::string text;
  if (OUTPUT_FORMAT == kFormatHtml) {
    text = SHOW_TRACE ? _generate_html_error_message(type, container, message)
                      : fmt::format("<p class=\"zembra-error-notice\">{}</p>\n", html_escape(container));
  } else if (OUTPUT_FORMAT == kFormatLine) {
    text = fmt::format("{}: {}\n", warning ? "Warning" : "Error", container);
  } else {
    text = fmt::format("\n[{}]\n", container);
  }
  _print_without_die_handler(text);
}

void run_callback(const Callback& cb) {
  if (cb) _run_callback_without_die_handler(cb);
}

// A warning or a fatal error may carry what others wrote (a tool's output,
// a name from the command line): its control characters become escapes
// before it reaches the terminal; its lines and tabs stay.
std::string as_text(const std::string& message) {
  return StringFunc::escape_control_characters(message, StringFunc::LineBreaks::Keep);
}

void warn_message(const std::string& raw_message, bool ignorable) {
  const std::string message = as_text(raw_message);
  ++g_error_count;
  std::string stamp = timestamp();
  _write_all(err_fd, fmt::format("[{}] warn [{}] [{}] {}", stamp, file_word(), ::getpid(), message));
  if (g_handlers_aside > 0 || silent()) return;
  if (ignorable && !VERBOSE) return;
  run_callback(g_before_notice);
  print_notice(kWarnType, kWarnContainer, message, true);
}

void spew(const std::string& raw_message) {
  const std::string message = as_text(raw_message);
  ++g_error_count;
  std::string stamp = timestamp();
  _write_all(err_fd, fmt::format("[{}] die [{}] [{}] Fatal: {}", stamp, file_word(), ::getpid(), message));
  if (silent()) return;
  print_notice(kErrorType, kDieContainer, message, false);
  Callback after = g_after_die_notice;
  run_callback(after);
}

}  // namespace

void _terminate_handler() {
  Destruct::begin_teardown();
  die_hook(std::current_exception());
  // The quick exit flushes nothing: what the run had buffered for standard
  // output is written first.
  std::fflush(nullptr);
  std::_Exit(255);
}

bool _write_all(int fd, std::string_view s) {
  int saved = errno;
  bool ok = fd >= 0;
  while (ok && !s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  errno = saved;
  return ok;
}

std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string timestamp() { return Time::Local::localtime2timestamp(); }

int enable(Callback before_notice, Callback before_die_notice, Callback after_die_notice) {
  g_before_notice = std::move(before_notice);
  g_before_die_notice = std::move(before_die_notice);
  g_after_die_notice = std::move(after_die_notice);
  std::set_terminate(_terminate_handler);
  return 1;
}

int error_count() { return g_error_count; }

namespace {
// Loading the module enables the handlers.
[[maybe_unused]] const int g_enabled_at_load = enable();
}  // namespace

void warn(std::string_view message) {
  bool ignorable = message.substr(0, kIgnorablePrefix.size()) == kIgnorablePrefix;
  warn_message(safe_longmess(message, 2), ignorable);
}

void warn(const Exception& e) { warn_message(exception_trace(e), false); }

void warn(const TypedError& e) { warn_message(safe_longmess(typed_text(e), 2), false); }

void spew_on_die(std::string_view message) { spew(safe_longmess(message, 2)); }
void spew_on_die(const Exception& e) { spew(exception_trace(e)); }
void spew_on_die(const TypedError& e) { spew(safe_longmess(typed_text(e), 2)); }

void die_hook(std::exception_ptr error) {
  if (!error) return;
  if (g_die_hook_used) {
    // The handler acts once; later fatal errors get the plain default.
    try {
      std::rethrow_exception(error);
    } catch (const ExitRequest&) {
    } catch (const std::exception& e) {
      _write_all(err_fd, std::string(e.what()) + "\n");
    } catch (...) {
      _write_all(err_fd, "Unknown fatal error\n");
    }
    return;
  }
  try {
    std::rethrow_exception(error);
  } catch (const ExitRequest&) {
    return;
  } catch (...) {
  }
  g_die_hook_used = true;
  run_callback(g_before_notice);
  run_callback(g_before_die_notice);
  try {
    std::rethrow_exception(error);
  } catch (const Exception& e) {
    spew_on_die(e);
  } catch (const TypedError& e) {
    spew_on_die(e);
  } catch (const std::exception& e) {
    spew_on_die(std::string_view(e.what()));
  } catch (...) {
    spew_on_die(std::string_view("Unknown fatal error"));
  }
}

std::string safe_longmess(std::string_view message, int skip_frames) {
  std::string text(message);
  if (text.empty() || text.back() != '\n') text += '\n';
  text += current_stack_trace(skip_frames + 1);
  return sanitize_longmess(text);
}

// Every string between two `quote` characters, in which a backslash
// escapes the character after it, replaced by the mask: the leftmost
// matches, without overlap, of the pattern  Q(?:[^Q\\]|\\.)*Q  in one pass.
// A quote whose string never closes (it runs into the end of the line, or
// the line ends in a lone backslash) closes no later one either: every quote
// after it is escaped or would have closed it, and the scan from behind an
// escaped quote follows the same characters to the same end.  So the first
// unclosed string ends the masking, and each character is looked at once.
std::string _mask_quoted(std::string_view s, char quote) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (;;) {
    size_t open = s.find(quote, pos);
    if (open == std::string_view::npos) break;
    size_t i = open + 1;
    bool closed = false;
    while (i < s.size()) {
      char c = s[i];
      if (c == '\\') {
        if (i + 1 >= s.size()) break;
        i += 2;
      } else if (c == quote) {
        closed = true;
        break;
      } else {
        ++i;
      }
    }
    if (!closed) break;
    out.append(s.substr(pos, open - pos));
    out.append(kMask);
    pos = i + 1;
  }
  out.append(s.substr(pos));
  return out;
}

// Every text from a typographic opening quote to the next closing one
// replaced by the mask (the leftmost shortest matches); once no closing
// quote follows, none will.
std::string _mask_curly_quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (;;) {
    size_t open = s.find(kOpenCurly, pos);
    if (open == std::string_view::npos) break;
    size_t close = s.find(kCloseCurly, open + kOpenCurly.size());
    if (close == std::string_view::npos) break;
    out.append(s.substr(pos, open - pos));
    out.append(kMask);
    pos = close + kCloseCurly.size();
  }
  out.append(s.substr(pos));
  return out;
}

std::string sanitize_longmess(std::string_view trace) {
  const Patterns& p = patterns();
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= trace.size()) {
    size_t nl = trace.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(trace.substr(start));
      break;
    }
    lines.push_back(trace.substr(start, nl - start));
    start = nl + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();

  std::string out;
  for (std::string_view line : lines) {
    bool quoted = line.find_first_of("'\"") != std::string_view::npos ||
                  line.find(kOpenCurly) != std::string_view::npos;
    bool sensitive = false;
    if (quoted) {
      sensitive = p.key->search_or_fail(line) || p.key_dq->search_or_fail(line);
      if (!sensitive) {
        size_t b = line.find_first_not_of(" \t");
        std::string_view rest = b == std::string_view::npos ? std::string_view() : line.substr(b);
        size_t paren = rest.find('(');
        std::string_view routine = paren == std::string_view::npos ? std::string_view() : rest.substr(0, paren);
        sensitive = !routine.empty() && p.function->search_or_fail(routine);
      }
    }
    if (sensitive) {
      std::string s(line);
      if (s.find('\'') != std::string::npos) s = _mask_quoted(s, '\'');
      if (s.find('"') != std::string::npos) s = _mask_quoted(s, '"');
      if (s.find(kOpenCurly) != std::string::npos) s = _mask_curly_quoted(s);
      out += s;
    } else {
      out.append(line);
    }
    out += '\n';
  }
  return out;
}

std::string _generate_html_error_message(std::string_view type, std::string_view container,
                                         std::string_view message) {
  // Values in order: counter, type, type, container, counter, counter,
  // counter, type, escaped message.
  return fmt::format(
      "<div class=\"zembra-error zembra-error-{1}\" id=\"zembra_error_{0}\">"
      "<span class=\"zembra-error-{2}-summary\">{3}</span> "
      "<a href=\"#zembra_error_detail_{4}\" onclick=\"var d=document.getElementById('zembra_error_detail_{5}');"
      "d.style.display=d.style.display==='none'?'block':'none';return false;\">Details</a>"
      "<pre id=\"zembra_error_detail_{6}\" class=\"zembra-error-{7}-detail\" style=\"display:none\">{8}</pre>"
      "</div>\n",
      error_count(), type, type, html_escape(container), error_count(), error_count(), error_count(), type,
      html_escape(message));
}

void _print_without_die_handler(std::string_view text) {
  HandlersAside aside;
  _write_all(out_fd, text);
}

void _run_callback_without_die_handler(const Callback& cb) {
  HandlersAside aside;
  try {
    cb();
  } catch (const ExitRequest&) {
    throw;
  } catch (const std::exception& e) {
    _write_all(err_fd, fmt::format("A handler callback failed: {}\n", e.what()));
  } catch (...) {
    _write_all(err_fd, "A handler callback failed.\n");
  }
}

}  // namespace Zembra::Carp
