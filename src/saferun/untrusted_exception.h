// Zembra::UntrustedException: an exception that a forked child described
// and its parent rebuilt from that description: a class name, a text, a
// stack trace and a map of attributes.  It renders as the child's text and
// claims nothing more: it is no Zembra::Exception of that class, since
// nothing the child sent is trusted to be one.
#pragma once

#include <exception>
#include <map>
#include <string>
#include <string_view>

namespace Zembra {

class UntrustedException : public std::exception {
 public:
  UntrustedException(std::string class_name, std::string text, std::string longmess,
                     std::map<std::string, std::string> metadata);

  const std::string& class_name() const { return class_; }
  const std::string& get_string() const { return text_; }
  const std::string& to_string() const { return text_; }
  const std::string& longmess() const { return longmess_; }
  const std::map<std::string, std::string>& metadata() const { return metadata_; }
  // An attribute, or "" when absent.
  std::string get(std::string_view name) const;
  // The errno of the `error` attribute (0 when none) and its system text.
  int error_number() const { return errno_; }
  std::string error_text() const;
  void set_error_number(int err);

  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string class_, text_, longmess_;
  std::map<std::string, std::string> metadata_;
  int errno_ = 0;
};

}  // namespace Zembra
