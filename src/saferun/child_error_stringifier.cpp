/*
 * Decodes a POSIX wait word and renders it as a readable sentence, a terse form or an exception.
 * The renderers take their numbers from the accessors, fold an unset code to 0, and only then
 * choose between the exit and the signal form. Names come from glibc lookups that return null for
 * unknown numbers, which the two free functions turn into an unset or empty result. Protected
 * virtual hooks let a subclass reword phrases or add to them without touching the decoding.
 */
#include "saferun/child_error_stringifier.h"

#include <string.h>

#include <cerrno>
#include <csignal>

namespace Zembra {

namespace {

// Placeholders are filled from the argument list by position. In the named variants the program
// takes [_1] and pushes the code or signal one place up, so a phrase and the list passed with it
// must change together.
constexpr const char* kExitPhraseNamed = "“[_1]” exited with code [_2].";
constexpr const char* kExitPhrase = "The child process exited with code [_1].";
constexpr const char* kSignalPhraseNamed = "“[_1]” was killed by signal [_2] ([_3]).";
constexpr const char* kSignalPhrase = "The child process was killed by signal [_1] ([_2]).";
constexpr const char* kCorePhrase = "The child process dumped core.";
constexpr const char* kTerseSignal = "SIG[_1] ([_2])";
constexpr const char* kTerseExit = "exit [_1]";

}  // namespace

std::optional<std::string> signal_name_for_number(int signo) {
  // Zero is what signal_code() gives after a plain nonzero exit, so it means no signal and gets no
  // name.
  if (signo <= 0) return std::nullopt;
  const char* abbrev = ::sigabbrev_np(signo);
  if (abbrev) return std::string(abbrev);
  // sigabbrev_np has no abbreviation for real-time signals, so they are named here. glibc works
  // out both limits at run time, which rules out a switch. With SIGRTMIN at 34, signal 35 becomes
  // NUM35.
  if (signo >= SIGRTMIN && signo <= SIGRTMAX) {
    if (signo == SIGRTMIN) return std::string("RTMIN");
    if (signo == SIGRTMAX) return std::string("RTMAX");
    return "NUM" + std::to_string(signo);
  }
  return std::nullopt;
}

std::string errno_name_for_number(int err) {
  if (err <= 0) return {};
  const char* name = ::strerrorname_np(err);
  return name ? std::string(name) : std::string();
}

ChildErrorStringifier::ChildErrorStringifier(std::optional<int> status, std::string program)
    : _CHILD_ERROR(status), _PROGRAM_NAME(std::move(program)) {}

std::optional<int> ChildErrorStringifier::error_code() const {
  if (_success()) return std::nullopt;
  // A status of 512 gives 512 >> 8 = 2. The mask keeps the result within 0 to 255.
  return (*_CHILD_ERROR >> 8) & 0xff;
}

std::optional<int> ChildErrorStringifier::signal_code() const {
  if (_success()) return std::nullopt;
  return *_CHILD_ERROR & 127;
}

std::optional<std::string> ChildErrorStringifier::signal_name() const {
  auto sig = signal_code();
  if (!sig) return std::nullopt;
  return signal_name_for_number(*sig);
}

int ChildErrorStringifier::dumped_core() const {
  // The core flag shares the low byte with the signal: 139 is 128 + 11, so signal 11 with a core.
  return !_success() && (*_CHILD_ERROR & 128) ? 1 : 0;
}

std::string ChildErrorStringifier::error_name() const {
  auto code = error_code();
  if (!code) return {};
  return errno_name_for_number(*code);
}

std::optional<std::string> ChildErrorStringifier::program() const {
  if (_PROGRAM_NAME.empty()) return std::nullopt;
  return _PROGRAM_NAME;
}

std::string ChildErrorStringifier::set_program(std::string name) {
  _PROGRAM_NAME = std::move(name);
  return _PROGRAM_NAME;
}

LocaleString ChildErrorStringifier::_ERROR_PHRASE() const {
  std::string code = std::to_string(error_code().value_or(0));
  if (auto prog = program()) return LocaleString(kExitPhraseNamed, {*prog, code});
  return LocaleString(kExitPhrase, {code});
}

LocaleString ChildErrorStringifier::_SIGNAL_PHRASE() const {
  std::string name = signal_name().value_or("");
  std::string num = std::to_string(signal_code().value_or(0));
  if (auto prog = program()) return LocaleString(kSignalPhraseNamed, {*prog, name, num});
  return LocaleString(kSignalPhrase, {name, num});
}

std::optional<LocaleString> ChildErrorStringifier::_core_dump_for_phrase_if_needed() const {
  if (dumped_core()) return LocaleString(kCorePhrase);
  return std::nullopt;
}

std::optional<std::string> ChildErrorStringifier::autopsy() const {
  if (_success()) return std::nullopt;
  std::vector<LocaleString> phrases;
  // An ending by exit has no signal and an ending by signal has exit code 0, so testing the code
  // is enough: 256 takes the exit phrase, 9 the signal phrase.
  phrases.push_back(error_code().value_or(0) != 0 ? _ERROR_PHRASE() : _SIGNAL_PHRASE());
  if (auto core = _core_dump_for_phrase_if_needed()) phrases.push_back(*core);
  for (auto& p : _additional_phrases_for_autopsy()) phrases.push_back(std::move(p));
  std::string out;
  for (size_t i = 0; i < phrases.size(); ++i) {
    if (i) out += kSeparator;
    out += phrases[i].to_string();
  }
  return out;
}

std::string ChildErrorStringifier::terse_autopsy() const {
  std::string out;
  // Status 139 gives "SIGSEGV (11)" here and gets the core suffix below, while 768 gives "exit 3".
  // An unset code counts as 0 and fails the test, so the dereference inside the branch has a
  // value.
  if (signal_code().value_or(0) != 0) {
    out = interpolate_variables(kTerseSignal, {signal_name().value_or(""),
                                               std::to_string(*signal_code())});
  } else if (error_code().value_or(0) != 0) {
    out = interpolate_variables(kTerseExit, {std::to_string(*error_code())});
  } else {
    out = kTerseSuccess;
  }
  if (dumped_core()) out += kTerseCoreSuffix;
  return out;
}

std::optional<Exception> ChildErrorStringifier::to_exception() const {
  ExceptionParams params;
  if (signal_code().value_or(0) != 0) {
    params["program"] = program().value_or("");
    params["signal_code"] = std::to_string(*signal_code());
    // These entries go in last, so a hook that returns the key program or signal_code replaces the
    // value set above.
    for (auto& [k, v] : _extra_error_args_for_die_if_error()) params[k] = v;
    return Exception::create("ProcessFailed::Signal", std::move(params));
  }
  if (error_code().value_or(0) != 0) {
    params["program"] = program().value_or("");
    params["error_code"] = std::to_string(*error_code());
    for (auto& [k, v] : _extra_error_args_for_die_if_error()) params[k] = v;
    return Exception::create("ProcessFailed::Error", std::move(params));
  }
  return std::nullopt;
}

const ChildErrorStringifier& ChildErrorStringifier::die_if_error() const {
  if (auto e = to_exception()) throw *e;
  return *this;
}

}  // namespace Zembra
