// Zembra::LoadModule: modules loaded by name at run time.
//
// Modules compiled into the program register under their names
// (`register_module`, or a ModuleRegistration object at namespace scope)
// and count as loaded from then on.  Any other module is a shared object:
// its file key (Zembra::LoadModule::Utils::module_path, e.g.
// "Zembra/ServiceManager/Services/Nginx.so") is looked up in each
// directory of `module_search_path` in order, and the first file found is
// loaded with dlopen.  A module that exports
//   extern "C" void zembra_module_init(const char* import_list);
// has it called once after loading, with the quoted import list (empty
// when there is none).
//
// Two failures stay apart for the callers: no directory holds the module
// (outcome NotFound; the ModuleLoadError exception's error parameter is
// ENOENT, see `module_not_found`), and a file was found but did not load
// (outcome Failed; the error parameter holds the reason).  As the program
// runs as root, a module file must be a regular file owned by root (or by
// the effective user) and not writable by group or others, and so must be
// every directory from the search-path directory down to it; any other
// file is refused as a failed load.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "data/load_module_utils.h"
#include "errors/exception.h"

namespace Zembra::LoadModule {

using Utils::is_valid_module_name;
using Utils::module_is_loaded;

// Directory of the modules installed with the program.
inline constexpr std::string_view kSystemModulesDir = "/usr/local/lib/svcbounce/modules";
// The module search path, searched in order (Custom puts the custom-modules
// directory in front for the length of a load).
inline std::vector<std::string> module_search_path{std::string(kSystemModulesDir)};
// A character that never belongs in a module name; checked before anything else.
inline constexpr char kForbiddenCharacter = '/';
// What the loaded set records as the file of a compiled-in module.
inline constexpr std::string_view kCompiledIn = "(compiled in)";
// Name of the optional import hook of a shared-object module.
inline constexpr const char* kInitSymbol = "zembra_module_init";
// Interpreter-path word that keeps quiet warnings on during a base install.
inline constexpr std::string_view kInterpreterWord = "/zembra/";
inline constexpr const char* kBaseInstallEnv = "ZEMBRA_BASE_INSTALL";

// Marks a compiled-in module as loaded.
void register_module(std::string_view name);
struct ModuleRegistration {
  explicit ModuleRegistration(std::string_view name) { register_module(name); }
};

enum class LoadOutcome { Loaded, AlreadyLoaded, NotFound, Failed };
struct LoadResult {
  LoadOutcome outcome;
  std::string error;  // why it failed ("" otherwise)
  std::string file;   // the file loaded or refused ("" otherwise)
};

// Loads without throwing.  The name must be valid (not checked here).
LoadResult try_load_module(std::string_view name, const std::vector<std::string>& imports = {});

// Answers the name once the module is loaded.  Throws InvalidParameter for
// a name holding kForbiddenCharacter (a raw text) or failing the name check
// (a phrase), and ModuleLoadError (module, error) when it cannot be loaded.
std::string load_module_by_name(std::string_view name, const std::vector<std::string>& imports = {});

// True for the ModuleLoadError of a module that no directory holds.
bool module_not_found(const Zembra::Exception& e);

// True when this call loaded the module; false when it was loaded (or under
// way) already, or the name is invalid or the load failed (both warned
// about; a failed module may be tried again later).
bool lazy_load_module(std::string_view name);

// Loads "Zembra::" + short_name: true when loaded or newly loaded; false,
// with a warning, on failure.
bool loadmodule(std::string_view short_name);
// True when "Zembra::" + short_name has its key in the loaded set.
bool zembra_namespace_module_is_loaded(std::string_view short_name);

// The error text of a failed load: the error parameter of a
// ModuleLoadError, else the exception's text.
std::string load_error_string(const Zembra::Exception& e);
std::string load_error_string(std::string_view error);

// The dlopen handle's symbol of a shared-object module, or nullptr.
void* module_symbol(std::string_view name, const char* symbol);

// A warning through Zembra::Carp::warn.  With `quiet`, nothing is said
// during a base installation (kBaseInstallEnv set and the program's path
// without kInterpreterWord).
void _logger_warn(std::string_view message, bool quiet = false);
// The value in single quotes, with "\" and "'" escaped by "\".
std::string _single_quote(std::string_view value);
void _reset_has_lib_dir();
inline bool has_lib_dir = false;

}  // namespace Zembra::LoadModule
