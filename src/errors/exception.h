// Zembra::Exception: every failure that a caller may want to tell apart.
//
// An exception has a kind, named by its class relative to
// "Zembra::Exception::" ("IO::FileOpenError", "Services::NotInstalled"; the
// empty kind is the base class itself).  Kinds are registered with their
// parent, so isa("Zembra::Exception::Services") holds for every service
// outcome.  Creating an unregistered kind is a programming error and throws
// a base-kind exception that names it.
//
// Parameters are named texts; one role has one name in every kind:
//   error        errno number as decimal text, or an error text
//   path         file or directory concerned
//   mode         open mode ("<", ">", ">>", "+<" or flag words)
//   immutable, append_only   "1"/"0": the file's attribute flags (open failures)
//   length       bytes that were to be written / truncate length
//   oldpath, newpath   rename source and destination
//   whence, position   seek arguments
//   operation    lock operation
//   permissions  octal permission text of a created file
//   service      service name
//   reason       why a service is not configured
//   program      program run by a runner (name and arguments)
//   pid          process id
//   signal_code, error_code, timeout   child endings
//   pattern, cmdline, expected_uid, actual_uid   process checks
//   name         user name, missing parameter name, system call name
//   module       module name
//   value, maxlength, invalid_characters   value validation
//   role, roles  server roles
//   data         the JSON text that failed to parse
//   arguments    system call arguments
#pragma once

#include <chrono>
#include <exception>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/locale_string.h"

namespace Zembra {

using ExceptionParams = std::map<std::string, std::string>;

class Exception : public std::exception {
 public:
  static constexpr std::string_view kBaseClass = "Zembra::Exception";
  // Set when the exception interface is in use; kept for the locale layer.
  static inline int LOCALIZE_STRINGS = 1;

  // F1 / F2: a kind with named parameters; the kind's own message.
  static Exception create(std::string_view kind, ExceptionParams params = {});
  // F3 / F4: a kind with a message of the caller's own (template and values).
  static Exception create(std::string_view kind, const std::string& template_text,
                          std::vector<std::string> values, ExceptionParams params = {});
  // F5: a kind with plain text, used unchanged.
  static Exception create_raw(std::string_view kind, std::string text,
                              ExceptionParams params = {});
  // The base kind with a message template, or with plain text.
  static Exception create_base(const std::string& template_text,
                               std::vector<std::string> values = {});
  static Exception create_base_raw(std::string text);

  // Full class name: "Zembra::Exception" or "Zembra::Exception::<kind>".
  const std::string& class_name() const { return class_name_; }
  // Kind relative to "Zembra::Exception::" ("" for the base kind).
  std::string kind() const;
  // True for the own class, any registered ancestor and the base class.
  bool isa(std::string_view full_class_name) const;

  bool has(std::string_view name) const;
  // The named parameter, or "" when it is not set.
  std::string get(std::string_view name) const;
  void set(std::string name, std::string value);
  const ExceptionParams& metadata() const { return params_; }
  // The "error" parameter as an errno value, or 0 when it is none.
  int error_number() const;

  const std::string& id() const { return id_; }
  void set_id(std::string id) {
    id_ = std::move(id);
    what_.clear();
  }
  // Stack trace taken at creation ("" while a suppressor lived).
  const std::string& longmess() const { return longmess_; }
  void set_longmess(std::string trace) { longmess_ = std::move(trace); }

  std::string to_string() const;         // message and identifier
  std::string to_string_no_id() const;   // message alone
  std::string to_locale_string() const { return to_string(); }
  std::string to_locale_string_no_id() const { return to_string_no_id(); }
  std::string to_en_string() const;
  std::string to_en_string_no_id() const;
  std::string get_string() const { return to_string(); }
  std::string get_string_no_id() const { return to_string_no_id(); }
  // The message as a phrase (template and values), when it has one.
  const std::optional<LocaleString>& phrase() const { return phrase_; }

  void add_auxiliary_exception(const Exception& e);
  const std::vector<Exception>& get_auxiliary_exceptions() const { return aux_; }

  const char* what() const noexcept override;

  // While the returned guard lives, new exceptions carry no stack trace.
  class StackTraceSuppressor {
   public:
    StackTraceSuppressor();
    ~StackTraceSuppressor();
    StackTraceSuppressor(const StackTraceSuppressor&) = delete;
    StackTraceSuppressor& operator=(const StackTraceSuppressor&) = delete;
  };
  static std::unique_ptr<StackTraceSuppressor> get_stack_trace_suppressor();
  static bool stack_traces_suppressed();

  // Kind registry.  `message` is the kind's own template; "{name}" stands for
  // the named parameter (an "error" holding an errno number renders as its
  // system text).  Registering an existing kind replaces its entry.
  static void register_kind(std::string kind, std::string parent_kind, std::string message);
  static bool kind_exists(std::string_view kind);
  // Forgets the locale handle of the phrases (see LocaleString).
  static void _reset_locale();

 private:
  Exception() = default;
  static Exception make(std::string_view kind);
  std::string render_message(bool english) const;

  std::string class_name_;
  std::string id_;
  std::string longmess_;
  ExceptionParams params_;
  std::optional<LocaleString> phrase_;
  std::optional<std::string> raw_;
  std::vector<Exception> aux_;
  mutable std::string what_;
};

// The message of an exception with and without its identifier, as
// functions (the same texts as the methods).
inline std::string get_string(const Exception& e) { return e.get_string(); }
inline std::string get_string_no_id(const Exception& e) { return e.get_string_no_id(); }

// The text of an errno value ("No such file or directory").
std::string errno_text(int err);

// A stack trace of the calling code, one frame a line ("\tat NAME").
std::string current_stack_trace(int skip_frames = 1);
// The return addresses of the calling frames (cheap); rendered later as a
// trace by render_stack_trace.
std::vector<void*> capture_stack_frames(int skip_frames = 1);
// Frames as a reader of the code writes them: demangled, without the
// standard library's default template arguments and with its aliases
// (std::string), and without the frames of the C library and of the
// start-up code.
std::string render_stack_trace(const std::vector<void*>& frames);
// A demangled name in that form.
std::string readable_symbol(std::string demangled);

}  // namespace Zembra
