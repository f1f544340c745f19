#include "svcbounce/factory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include "base/string_func.h"
#include "data/load_module.h"
#include "data/load_module_custom.h"
#include "errors/exception.h"
#include "fileutils/filesystem_node_name.h"
#include "svcbounce/initd.h"
#include "servicemanager/run_context.h"
#include "svcbounce/library.h"

#ifndef ZEMBRA_MODULE_DIR
#define ZEMBRA_MODULE_DIR "/usr/local/lib/svcbounce/modules"
#endif

namespace Zembra::SvcBounce::Factory {

const char* const MODULE_DIR = ZEMBRA_MODULE_DIR;
std::string SANDBOX_MARKER = "/var/zembra/dev_sandbox";

namespace {

constexpr const char* kNoServiceMessage = "A service name is needed to build an object.";

const bool kKindsRegistered = [] {
  Exception::register_kind(kUnknownServiceKind, "NoSuchService",
                           "The service “{service}” is not known to this server.");
  return true;
}();

[[noreturn]] void load_failure(const std::string& class_name, const std::string& error) {
  throw Exception::create(kModuleLoadKind, {{"module", class_name}, {"error", error}});
}

}  // namespace

std::string service_key(const std::string& service) {
  std::string key = StringFunc::lower(service);
  for (char& c : key)
    if (c == '-' || c == '.' || c == '@') c = '_';
  return key;
}

std::string class_name_for_service(const std::string& service) {
  std::string name = service_key(service);
  if (!name.empty()) name[0] = char(std::toupper(static_cast<unsigned char>(name[0])));
  return kServicesNamespace + name;
}

void load_service_class(const std::string& class_name) {
  if (ServiceManager::find_service_class(class_name)) return;
  auto& path = LoadModule::module_search_path;
  if (std::find(path.begin(), path.end(), MODULE_DIR) == path.end()) path.push_back(MODULE_DIR);
  LoadModule::Custom::load_module_by_name(class_name);
  if (!ServiceManager::find_service_class(class_name))
    load_failure(class_name, "The module does not define the class " + class_name + ".");
}

std::unique_ptr<ServiceManager::Base> new_service_object(ServiceManager::Options options) {
  (void)kKindsRegistered;
  Library::install();
  auto it = options.find("service");
  if (it == options.end() || it->second.empty())
    throw std::runtime_error(std::string(kNoServiceMessage) + "\n" + current_stack_trace());
  const std::string service = it->second;
  const std::string cls = class_name_for_service(service);

  std::optional<Exception> load_error;
  if (LoadModule::is_valid_module_name(cls)) {
    bool loaded = false;
    try {
      load_service_class(cls);
      loaded = true;
    } catch (const Exception& e) {
      load_error = e;
      if (e.isa("Zembra::Exception::ModuleLoadError") && !LoadModule::module_not_found(e)) {
        std::fprintf(stderr, "%s\n", e.to_string().c_str());
        std::fflush(stderr);
      }
    }
    // The object keeps the name as it was typed (a unit or an init script
    // may have capitals); the run lock is taken under the name's key, so
    // every name that reaches this class shares it.
    if (loaded) return (*ServiceManager::find_service_class(cls))(options);
  }

  Validate::FilesystemNodeName::validate_or_die(service);

  if (Initd::has_service_via_initd(service) ||
      ServiceManager::RunContext::restart_library().has_service_via_systemd(service)) {
    options[kGenericObjectOption] = "1";
    return ServiceManager::Base::create<ServiceManager::Base>(options);
  }

  struct stat st{};
  if (!load_error || ::stat(SANDBOX_MARKER.c_str(), &st) != 0) {
    // The name comes from the command line: the message shows it as text.
    ExceptionParams p{{"service", StringFunc::escape_control_characters(service)}};
    if (auto lm = options.find("longmess"); lm != options.end()) p["longmess"] = lm->second;
    throw Exception::create(kUnknownServiceKind, p);
  }
  throw *load_error;
}

}  // namespace Zembra::SvcBounce::Factory
