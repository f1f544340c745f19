#include "data/load_module_custom.h"

#include "data/load_module.h"
#include "data/load_module_name.h"

namespace Zembra::LoadModule::Custom {

namespace {

// Puts the search path back when it goes.
class SearchPathGuard {
 public:
  SearchPathGuard() : saved_(module_search_path) {}
  ~SearchPathGuard() { module_search_path = std::move(saved_); }
  SearchPathGuard(const SearchPathGuard&) = delete;
  SearchPathGuard& operator=(const SearchPathGuard&) = delete;

 private:
  std::vector<std::string> saved_;
};

}  // namespace

std::string load_module_by_name(std::string_view name, Options options) {
  SearchPathGuard guard;
  if (options.builtin_first) module_search_path.push_back(_CUSTOM_MODULES_DIR);
  else module_search_path.insert(module_search_path.begin(), _CUSTOM_MODULES_DIR);
  return Zembra::LoadModule::load_module_by_name(name);
}

std::vector<std::string> list_modules_for_namespace(std::string_view ns) {
  std::string rel;
  for (size_t i = 0; i < ns.size(); ++i) {
    if (ns.substr(i, 2) == "::") {
      rel += '/';
      ++i;
    } else {
      rel += ns[i];
    }
  }
  return Name::get_module_names_from_directory(_CUSTOM_MODULES_DIR + "/" + rel);
}

}  // namespace Zembra::LoadModule::Custom
