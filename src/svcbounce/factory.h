// Zembra::SvcBounce::Factory: the service-object factory.  Turns a service
// name into the service object of a run: an instance of the service's own
// class (Zembra::ServiceManager::Services::<Name>, loaded by name, the
// custom-modules directory first) or, for a service that an init script or
// systemd knows, a generic Zembra::ServiceManager::Base.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "servicemanager/base.h"

namespace Zembra::SvcBounce::Factory {

inline constexpr const char* kServicesNamespace = "Zembra::ServiceManager::Services::";
// Added, with the value 1, to the options of a generic object.
inline constexpr const char* kGenericObjectOption = "is_enabled";
// Exception kind of a service that nothing knows (service, longmess).
inline constexpr const char* kUnknownServiceKind = "Services::Unknown";
// Exception kind of a module that fails to load (module, error).
inline constexpr const char* kModuleLoadKind = "ModuleLoadError";
// The directory of the per-service class modules installed with the
// command (searched after the site's custom-modules directory).
extern const char* const MODULE_DIR;
// A file whose existence marks a development sandbox.
extern std::string SANDBOX_MARKER;

// The key of a service name: lower case, and "-", "." and "@" (which a
// service name may hold but a class name may not) as "_".  Every name that
// reaches one class has one key; the class name and the run lock's name are
// both made from it.
std::string service_key(const std::string& service);
// The per-service class name of a service name: the key with an upper-case
// first letter.
std::string class_name_for_service(const std::string& service);

// Builds the service object; `options` must hold "service".  Throws on
// every failure (see the source).
std::unique_ptr<ServiceManager::Base> new_service_object(ServiceManager::Options options);

// Loads the module of a per-service class (Zembra::LoadModule::Custom: the
// custom-modules directory first) and checks that it defines the class.
// Throws the module-load exception (module, error) on failure.
void load_service_class(const std::string& class_name);

}  // namespace Zembra::SvcBounce::Factory
