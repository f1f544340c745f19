#include "errors/locale_string.h"

#include <stdexcept>

namespace Zembra {

LocaleString::LocaleString(std::string template_text, std::vector<std::string> args)
    : template_(std::move(template_text)), args_(std::move(args)) {
  if (template_.empty()) {
    throw std::invalid_argument("A phrase needs a non-empty template.");
  }
}

std::string LocaleString::to_string() const { return interpolate_variables(template_, args_); }

std::string LocaleString::to_en_string() const {
  return interpolate_variables(template_, args_);
}

LocaleString LocaleString::clone_with_args(std::vector<std::string> args) const {
  return LocaleString(template_, std::move(args));
}

std::vector<std::string> LocaleString::to_list() const {
  std::vector<std::string> out;
  out.reserve(args_.size() + 1);
  out.push_back(template_);
  out.insert(out.end(), args_.begin(), args_.end());
  return out;
}

std::string interpolate_variables(const std::string& t, const std::vector<std::string>& args) {
  std::string out;
  out.reserve(t.size() + 16);
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c == '~' && i + 1 < t.size() && (t[i + 1] == '[' || t[i + 1] == ']' || t[i + 1] == '~')) {
      out += t[++i];
      continue;
    }
    if (c == '[' && i + 2 < t.size() && t[i + 1] == '_') {
      size_t j = i + 2;
      size_t n = 0;
      bool digits = false;
      while (j < t.size() && t[j] >= '0' && t[j] <= '9' && j - i < 12) {
        n = n * 10 + size_t(t[j] - '0');
        ++j;
        digits = true;
      }
      if (digits && j < t.size() && t[j] == ']') {
        if (n >= 1 && n <= args.size()) out += args[n - 1];
        i = j;
        continue;
      }
    }
    out += c;
  }
  return out;
}

}  // namespace Zembra
