// Zembra::LocaleString: a message template with its arguments, rendered at
// the last moment.  Templates use bracket placeholders: "[_1]" is the first
// argument, "[_2]" the second, and so on; "~[" and "~]" stand for literal
// brackets.  Rendering goes through the process's locale handle when one
// has been installed (set_locale_handle); without one the text is the
// English template with its arguments interpolated, quietly.
//
// JSON: TO_JSON gives the rendered text, or, while a freezing scope from
// set_json_to_freeze lives, the frozen record ["Zembra::LocaleString",
// template, args...] from which thaw rebuilds the phrase.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Zembra {

namespace Data {
class Value;
}

// Renders templates in the user's language (makevar) and in the base
// language (makethis_base).
class LocaleHandle {
 public:
  virtual ~LocaleHandle() = default;
  virtual std::string makevar(const std::string& template_text, const std::vector<std::string>& args) = 0;
  virtual std::string makethis_base(const std::string& template_text, const std::vector<std::string>& args) = 0;
};

class LocaleString {
 public:
  static constexpr std::string_view kClassName = "Zembra::LocaleString";

  // An empty template raises InvalidParameter.
  explicit LocaleString(std::string template_text, std::vector<std::string> args = {});

  const std::string& template_text() const { return template_; }
  const std::vector<std::string>& args() const { return args_; }

  // Rendered in the user's language (English while no locale is available).
  std::string to_string() const;
  // Rendered in the base language.
  std::string to_en_string() const;

  LocaleString clone_with_args(std::vector<std::string> args) const;
  // The template followed by the arguments.
  std::vector<std::string> to_list() const;

  friend bool operator==(const LocaleString&, const LocaleString&) = default;

  // The locale handle of the process (none: English fallback).
  static void set_locale_handle(std::shared_ptr<LocaleHandle> handle);
  static std::shared_ptr<LocaleHandle> get_handle();

  // What the JSON encoder takes for the phrase: the rendered text, or the
  // frozen record while a freezing scope lives.
  Data::Value TO_JSON() const;
  std::vector<std::string> frozen_record() const;
  // The freezing scope: while it lives every phrase serialises frozen; when
  // any scope goes (in the process that made it), the default comes back.
  class _JSON_MODE {
   public:
    _JSON_MODE();
    ~_JSON_MODE();
    _JSON_MODE(const _JSON_MODE&) = delete;
    _JSON_MODE& operator=(const _JSON_MODE&) = delete;

   private:
    int pid_;
  };
  static std::unique_ptr<_JSON_MODE> set_json_to_freeze();
  static bool json_frozen();
  // A phrase from a frozen record; anything else raises InvalidParameter
  // naming it.
  static LocaleString thaw(const std::vector<std::string>& record);
  static LocaleString thaw(const Data::Value& record);
  // 1 for a list of at least two texts whose first names this class.
  static int is_frozen(const std::vector<std::string>& value);
  static int is_frozen(const Data::Value& value);

 private:
  std::string template_;
  std::vector<std::string> args_;
};

// Plain interpolation of "[_N]" placeholders; unknown or missing arguments
// render as the empty text.
std::string interpolate_variables(const std::string& template_text,
                                  const std::vector<std::string>& args);

}  // namespace Zembra
