// Zembra::LocaleString: a message template with its arguments, rendered at
// the last moment.  Templates use bracket placeholders: "[_1]" is the first
// argument, "[_2]" the second, and so on; "~[" and "~]" stand for literal
// brackets.  Without a locale module the English text is the template with
// its arguments interpolated.
#pragma once

#include <string>
#include <vector>

namespace Zembra {

class LocaleString {
 public:
  // Throws std::invalid_argument when the template is empty.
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

 private:
  std::string template_;
  std::vector<std::string> args_;
};

// Plain interpolation of "[_N]" placeholders; unknown or missing arguments
// render as the empty text.
std::string interpolate_variables(const std::string& template_text,
                                  const std::vector<std::string>& args);

}  // namespace Zembra
