#define PCRE2_CODE_UNIT_WIDTH 8
#include "svcbounce/factory.h"

#include <dlfcn.h>
#include <pcre2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include "errors/exception.h"
#include "fileutils/filesystem_node_name.h"
#include "svcbounce/initd.h"
#include "servicemanager/run_context.h"
#include "svcbounce/library.h"

#ifndef ZEMBRA_MODULE_DIR
#define ZEMBRA_MODULE_DIR "/usr/local/lib/zembra/modules"
#endif

namespace Zembra::SvcBounce::Factory {

std::string CUSTOM_MODULES_DIR = "/var/zembra/custom_modules";
std::vector<std::string> MODULE_PATH = {ZEMBRA_MODULE_DIR};
std::string SANDBOX_MARKER = "/var/zembra/dev_sandbox";

namespace {

constexpr const char* kNoServiceMessage = "A service name is needed to build an object.";
constexpr const char* kModuleSuffix = ".so";

const bool kKindsRegistered = [] {
  Exception::register_kind(kUnknownServiceKind, "NoSuchService",
                           "The service “{service}” is not known to this server.");
  return true;
}();

bool is_valid_module_name(const std::string& name) {
  static const char* pattern = "\\A[A-Za-z_]\\w*(?:(?:'|::)\\w+)*\\z";
  int err = 0;
  PCRE2_SIZE off = 0;
  static pcre2_code* re =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, 0, &err, &off, nullptr);
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
  int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(name.data()), name.size(), 0, 0, md, nullptr);
  pcre2_match_data_free(md);
  return rc >= 0;
}

std::string module_file_key(const std::string& class_name) {
  std::string key;
  for (size_t i = 0; i < class_name.size(); ++i) {
    if (class_name.compare(i, 2, "::") == 0) {
      key += '/';
      ++i;
    } else if (class_name[i] == '\'') {
      key += '/';
    } else {
      key += class_name[i];
    }
  }
  return key + kModuleSuffix;
}

[[noreturn]] void load_failure(const std::string& class_name, const std::string& error) {
  throw Exception::create(kModuleLoadKind, {{"module", class_name}, {"error", error}});
}

}  // namespace

std::string class_name_for_service(const std::string& service) {
  std::string name = service;
  // Lower case throughout, an upper-case first letter, and the characters
  // that a service name may hold but a class name may not become "_".
  for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (!name.empty()) name[0] = char(std::toupper(static_cast<unsigned char>(name[0])));
  for (char& c : name)
    if (c == '-' || c == '.' || c == '@') c = '_';
  return kServicesNamespace + name;
}

void load_service_class(const std::string& class_name) {
  if (ServiceManager::find_service_class(class_name)) return;
  std::string key = module_file_key(class_name);
  std::vector<std::string> dirs;
  dirs.push_back(CUSTOM_MODULES_DIR);
  dirs.insert(dirs.end(), MODULE_PATH.begin(), MODULE_PATH.end());
  std::string searched;
  for (const auto& dir : dirs) {
    std::string path = dir + "/" + key;
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      searched += (searched.empty() ? "" : ":") + dir;
      continue;
    }
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* e = ::dlerror();
      load_failure(class_name, e ? e : "unknown error");
    }
    if (!ServiceManager::find_service_class(class_name))
      load_failure(class_name, path + " does not define the class " + class_name + ".");
    return;
  }
  load_failure(class_name, std::string(kModuleNotFoundWording) + key + " in the module path (" + searched + ").");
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
  if (is_valid_module_name(cls)) {
    bool loaded = false;
    try {
      load_service_class(cls);
      loaded = true;
    } catch (const Exception& e) {
      load_error = e;
      if (e.isa("Zembra::Exception::ModuleLoadError") &&
          e.get("error").find(kModuleNotFoundWording) == std::string::npos) {
        std::fprintf(stderr, "%s\n", e.to_string().c_str());
        std::fflush(stderr);
      }
    }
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
    ExceptionParams p{{"service", service}};
    if (auto lm = options.find("longmess"); lm != options.end()) p["longmess"] = lm->second;
    throw Exception::create(kUnknownServiceKind, p);
  }
  throw *load_error;
}

}  // namespace Zembra::SvcBounce::Factory
