// Zembra::Carp: the process-wide warning and fatal-error handlers and the
// sanitised stack trace that the rest of the system uses.
//
// Every warning (warn) and the fatal error that nothing caught (die_hook,
// called by the terminate handler that enable installs) gets one line on
// standard error with the time stamp, the file being processed, the pid and
// the message followed by a stack trace; then, by OUTPUT_FORMAT, a short
// notice or an HTML error block on standard output.  Loading the module
// enables the handlers: the program that links it has them installed
// before main runs.  The restart command catches the failures that end a
// run itself and ends with their message alone (its failure texts are part
// of its interface), so die_hook sees only what escapes it.
//
// Stack traces go through sanitize_longmess: on a line that names a
// sensitive key, also behind a prefix of letters, digits and "_"
// (`password => '...'`, `db_password => '...'`, `token=...`) or that is a frame of a
// routine named after one (`check_password`, `authenticate`), every quoted
// string is replaced by kMask.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "errors/exception.h"

namespace Zembra::Carp {

// Output formats.
inline constexpr std::string_view kFormatText = "text";  // the default frame
inline constexpr std::string_view kFormatLine = "line";  // one plain line
inline constexpr std::string_view kFormatHtml = "html";
inline constexpr std::string_view kFormatNone = "none";  // silent
inline constexpr std::string_view kFormatQuiet = "quiet";  // silent

inline std::string OUTPUT_FORMAT{kFormatText};
// HTML format: the full error block (true) or the short notice (false).
inline bool SHOW_TRACE = true;
// Ignorable warnings get the user-facing notice too.
inline bool VERBOSE = false;
// The file being processed, shown in the standard-error line.
inline std::string current_file;
inline constexpr std::string_view kDefaultFile = "-";
// Warnings that begin with this text are ignorable.
inline constexpr std::string_view kIgnorablePrefix = "Notice: ";
// Environment variable that silences the notices.
inline constexpr const char* kPhpEngineEnv = "ZEMBRA_PHPENGINE";

// Descriptors written to (tests point them elsewhere).
inline int err_fd = 2;
inline int out_fd = 1;

// The mask put in place of a quoted string on a sensitive line.
inline constexpr std::string_view kMask = "**SECRET MASKED**";
static_assert(kMask.size() == 17);

// A failure that carries a type, an information text and a text.
struct TypedError {
  std::string type;
  std::string info;
  std::string text;
};

using Callback = std::function<void()>;

// Installs the handlers (and the terminate handler); later calls replace
// the callbacks.  Returns 1.
int enable(Callback before_notice = {}, Callback before_die_notice = {},
           Callback after_die_notice = {});

// The warning handler.
void warn(std::string_view message);
void warn(const Exception& e);
void warn(const TypedError& e);

// The fatal-error handler: acts once per process (later calls write the
// message alone); runs the callbacks and spew_on_die.  Given an
// ExitRequest it does nothing.
void die_hook(std::exception_ptr error);
// The terminate handler that enable installs: die_hook on the exception
// that nothing caught, then standard output flushed and a quick exit (255).
[[noreturn]] void _terminate_handler();

// The fatal-error line and notice.
void spew_on_die(std::string_view message);
void spew_on_die(const Exception& e);
void spew_on_die(const TypedError& e);

// How many warnings and fatal errors the handlers have handled.
int error_count();

// The message followed by a stack trace of the calling frames, sanitised.
std::string safe_longmess(std::string_view message, int skip_frames = 1);
// The sanitised text (one line end appended).
std::string sanitize_longmess(std::string_view trace);

// The masking of one sensitive line, in one pass over it: every string
// between two `quote` characters (a backslash escapes the next character),
// and every text from a typographic opening quote to the next closing one,
// replaced by kMask.
std::string _mask_quoted(std::string_view line, char quote);
std::string _mask_curly_quoted(std::string_view line);

// The time stamp of the handlers' lines.
std::string timestamp();

std::string _generate_html_error_message(std::string_view type, std::string_view container,
                                         std::string_view message);
// Prints on standard output with the handlers set aside.
void _print_without_die_handler(std::string_view text);
// Runs the callback with the handlers set aside; a failure in it becomes a
// plain line on standard error.
void _run_callback_without_die_handler(const Callback& cb);

// Writes the whole text (repeating short and interrupted writes), keeping
// errno; false when the descriptor refused it.  Never throws.
bool _write_all(int fd, std::string_view text);

// HTML escaping of & < > " '.
std::string html_escape(std::string_view text);

}  // namespace Zembra::Carp
