// Zembra::ChildErrorStringifier: the wait status of a finished child, with
// the name of the program that ran, and every answer about how it ended.
//
// The status is the POSIX wait word (exit code in bits 8-15, signal in bits
// 0-6, core flag bit 7).  An unset status or 0 is success.  Nothing is
// derived at construction: every answer is computed on call and reaches the
// others through the object, so a subclass that overrides a hook changes the
// rendering everywhere.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "errors/exception.h"
#include "errors/locale_string.h"

namespace Zembra {

class ChildErrorStringifier {
 public:
  // Put between a program and its arguments and between autopsy phrases.
  static constexpr char kSeparator = ' ';
  // terse_autopsy of a success, and the suffix after a dumped core.
  static constexpr const char* kTerseSuccess = "OK";
  static constexpr const char* kTerseCoreSuffix = " (+core)";

  explicit ChildErrorStringifier(std::optional<int> status = std::nullopt,
                                 std::string program = {});
  virtual ~ChildErrorStringifier() = default;
  ChildErrorStringifier(const ChildErrorStringifier&) = default;
  ChildErrorStringifier& operator=(const ChildErrorStringifier&) = default;
  ChildErrorStringifier(ChildErrorStringifier&&) = default;
  ChildErrorStringifier& operator=(ChildErrorStringifier&&) = default;

  // The status as stored (unset when none was given).
  std::optional<int> CHILD_ERROR() const { return _CHILD_ERROR; }
  // Unset for a success; the high byte otherwise (0 after a signal).
  std::optional<int> error_code() const;
  // Unset for a success; the low seven bits otherwise.
  std::optional<int> signal_code() const;
  // "TERM", "KILL", ...; unset for a number without a name or no signal.
  std::optional<std::string> signal_name() const;
  int dumped_core() const;
  // "ENOENT" for exit code 2; "" when the code is no error number or unset.
  std::string error_name() const;
  int exec_failed() const { return _exec_failed ? 1 : 0; }
  // The program's name; unset when none (an empty name counts as none).
  virtual std::optional<std::string> program() const;
  std::string set_program(std::string name);

  // The readable account; unset for a success.
  std::optional<std::string> autopsy() const;
  std::string terse_autopsy() const;
  // A ProcessFailed kind for a failed ending; unset for a success.
  virtual std::optional<Exception> to_exception() const;
  // Throws to_exception() when there is one; else returns the object.
  const ChildErrorStringifier& die_if_error() const;

 protected:
  virtual LocaleString _ERROR_PHRASE() const;
  virtual LocaleString _SIGNAL_PHRASE() const;
  virtual std::vector<LocaleString> _additional_phrases_for_autopsy() const { return {}; }
  virtual std::vector<std::pair<std::string, std::string>> _extra_error_args_for_die_if_error()
      const {
    return {};
  }
  std::optional<LocaleString> _core_dump_for_phrase_if_needed() const;
  bool _success() const { return !_CHILD_ERROR || *_CHILD_ERROR == 0; }

  std::optional<int> _CHILD_ERROR;
  std::string _PROGRAM_NAME;
  bool _exec_failed = false;
};

// Signal number to name without the "SIG" prefix ("TERM"); unset when the
// number has none.  Errno number to symbolic name ("ENOENT"); "" when none.
std::optional<std::string> signal_name_for_number(int signo);
std::string errno_name_for_number(int err);

}  // namespace Zembra
