// Zembra::LoadModule::Custom: modules with the panel's custom-modules
// directory searched first, so that a site's own per-service class wins
// over the one installed with the program.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace Zembra::LoadModule::Custom {

// The panel's custom-modules directory.
inline std::string _CUSTOM_MODULES_DIR = "/var/zembra/custom_modules";

struct Options {
  bool builtin_first = false;  // search the custom directory last instead
};

// Zembra::LoadModule::load_module_by_name with the custom directory on the
// search path for the length of the call (restored on every exit).
std::string load_module_by_name(std::string_view name, Options options = {});

// The module names of a namespace ("Zembra::ServiceManager::Services")
// found under the custom directory.
std::vector<std::string> list_modules_for_namespace(std::string_view ns);

}  // namespace Zembra::LoadModule::Custom
