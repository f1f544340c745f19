#include "data/load_module_utils.h"

namespace Zembra::LoadModule::Utils {

namespace {

bool is_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

bool is_valid_module_name(std::string_view name) {
  if (name.empty()) return false;
  if (!(is_word(name[0]) && !(name[0] >= '0' && name[0] <= '9'))) return false;
  size_t i = 1;
  while (i < name.size()) {
    if (is_word(name[i])) {
      ++i;
      continue;
    }
    // A separator, then at least one word character.
    if (name.substr(i, 2) == "::") i += 2;
    else if (name[i] == '\'') i += 1;
    else return false;
    if (i >= name.size() || !is_word(name[i])) return false;
  }
  return true;
}

std::string module_path(std::string_view name) {
  if (name.empty()) return std::string(name);
  std::string out;
  out.reserve(name.size() + kModuleSuffix.size());
  for (size_t i = 0; i < name.size(); ++i) {
    if (name.substr(i, 2) == "::") {
      out += '/';
      ++i;
    } else if (name[i] == '\'') {
      out += '/';
    } else {
      out += name[i];
    }
  }
  if (!out.ends_with(kModuleSuffix)) out += kModuleSuffix;
  return out;
}

std::map<std::string, std::optional<std::string>, std::less<>>& loaded_modules() {
  static std::map<std::string, std::optional<std::string>, std::less<>> loaded;
  return loaded;
}

bool module_is_loaded(std::string_view name) {
  auto& loaded = loaded_modules();
  auto it = loaded.find(module_path(name));
  return it != loaded.end() && it->second.has_value();
}

}  // namespace Zembra::LoadModule::Utils
