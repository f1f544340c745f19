// Zembra::LoadModule::Utils: module names and the set of loaded modules.
//
// A module name is hierarchical ("Zembra::ServiceManager::Services::Nginx").
// Its file key is the name with each separator ("::" or "'") turned into
// "/" and kModuleSuffix appended: the path of its shared object below a
// directory of the module search path.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace Zembra::LoadModule::Utils {

inline constexpr std::string_view kModuleSuffix = ".so";

// Letters, digits and underscores, not starting with a digit, in groups
// joined by "::" or "'": \A[A-Za-z_]\w*(?:(?:'|::)\w+)*\z
bool is_valid_module_name(std::string_view name);

// The file key of a name ("Zembra::Kill" -> "Zembra/Kill.so"); a name that
// ends in the suffix keeps it; an empty name comes back unchanged.
std::string module_path(std::string_view name);

// True when the module's key has a file recorded in the loaded set.
bool module_is_loaded(std::string_view name);

// The process-wide set of loaded modules: file key -> the file loaded (a
// present key without a file is a load under way or a placeholder).
std::map<std::string, std::optional<std::string>, std::less<>>& loaded_modules();

}  // namespace Zembra::LoadModule::Utils
