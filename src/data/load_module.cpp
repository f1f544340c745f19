#include "data/load_module.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "errors/carp.h"

namespace Zembra::LoadModule {

namespace {

constexpr std::string_view kZembraPrefix = "Zembra::";
constexpr char kImportSeparator = ',';

std::map<std::string, void*, std::less<>>& handles() {
  static std::map<std::string, void*, std::less<>> h;
  return h;
}

// Why `path` may not be trusted by a root process, or "".
std::string untrusted(const std::string& path, bool directory) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fmt::format("cannot examine “{}”: {}", path, errno_text(errno));
  if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
    return fmt::format("“{}” is not a {}", path, directory ? "directory" : "regular file");
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return fmt::format("“{}” has an untrusted owner", path);
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return fmt::format("“{}” is writable by group or others", path);
  return "";
}

// Why the module file `dir`/`key` may not be loaded, or "": the file and
// every directory from `dir` down to it must be trusted.
std::string unsafe_module(const std::string& dir, const std::string& key) {
  std::string path = dir;
  if (std::string why = untrusted(path, true); !why.empty()) return why;
  size_t start = 0;
  for (size_t slash; (slash = key.find('/', start)) != std::string::npos; start = slash + 1) {
    path += "/" + key.substr(start, slash - start);
    if (std::string why = untrusted(path, true); !why.empty()) return why;
  }
  return untrusted(dir + "/" + key, false);
}

std::string program_path() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

void register_module(std::string_view name) {
  Utils::loaded_modules().insert_or_assign(Utils::module_path(name), std::string(kCompiledIn));
}

LoadResult try_load_module(std::string_view name, const std::vector<std::string>& imports) {
  const std::string key = Utils::module_path(name);
  if (Utils::module_is_loaded(name)) return {LoadOutcome::AlreadyLoaded, "", ""};
  std::string file, file_dir;
  for (const auto& dir : module_search_path) {
    std::string candidate = dir + "/" + key;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0) {
      file = std::move(candidate);
      file_dir = dir;
      break;
    }
  }
  if (file.empty()) return {LoadOutcome::NotFound, errno_text(ENOENT), ""};
  if (std::string why = unsafe_module(file_dir, key); !why.empty()) return {LoadOutcome::Failed, why, file};
  void* h = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* err = ::dlerror();
    return {LoadOutcome::Failed, err ? err : "dlopen failed", file};
  }
  handles().insert_or_assign(std::string(name), h);
  Utils::loaded_modules().insert_or_assign(key, file);
  if (auto init = reinterpret_cast<void (*)(const char*)>(::dlsym(h, kInitSymbol))) {
    std::string list;
    for (const auto& i : imports) {
      if (!list.empty()) list += kImportSeparator;
      list += _single_quote(i);
    }
    init(list.c_str());
  }
  return {LoadOutcome::Loaded, "", file};
}

std::string load_module_by_name(std::string_view name, const std::vector<std::string>& imports) {
  if (name.find(kForbiddenCharacter) != std::string_view::npos) {
    throw Zembra::Exception::create_raw("InvalidParameter",
                                        fmt::format("A module name must not contain “{}”: {}", kForbiddenCharacter,
                                                    name));
  }
  if (Utils::module_is_loaded(name)) return std::string(name);
  const int saved_errno = errno;
  if (!Utils::is_valid_module_name(name)) {
    errno = saved_errno;
    throw Zembra::Exception::create("InvalidParameter", "The module name “[_1]” is not valid.",
                                    {std::string(name)});
  }
  LoadResult r = try_load_module(name, imports);
  errno = saved_errno;
  if (r.outcome == LoadOutcome::NotFound) {
    throw Zembra::Exception::create("ModuleLoadError", {{"module", std::string(name)}, {"error", std::to_string(ENOENT)}});
  }
  if (r.outcome == LoadOutcome::Failed) {
    throw Zembra::Exception::create("ModuleLoadError", {{"module", std::string(name)}, {"error", r.error}});
  }
  return std::string(name);
}

bool module_not_found(const Zembra::Exception& e) {
  return e.kind() == "ModuleLoadError" && e.error_number() == ENOENT;
}

bool lazy_load_module(std::string_view name) {
  const std::string key = Utils::module_path(name);
  auto& loaded = Utils::loaded_modules();
  if (loaded.count(key)) return false;
  if (!Utils::is_valid_module_name(name)) {
    _logger_warn(fmt::format("Invalid module name: {}", name));
    return false;
  }
  const int saved_errno = errno;
  LoadResult r = try_load_module(name);
  errno = saved_errno;
  if (r.outcome == LoadOutcome::NotFound || r.outcome == LoadOutcome::Failed) {
    loaded.erase(key);  // a later attempt starts afresh
    _logger_warn(fmt::format("The module “{}” failed to load: {}", name, r.error), true);
    return false;
  }
  return r.outcome == LoadOutcome::Loaded;
}

bool zembra_namespace_module_is_loaded(std::string_view short_name) {
  return Utils::loaded_modules().count(Utils::module_path(std::string(kZembraPrefix) + std::string(short_name))) > 0;
}

bool loadmodule(std::string_view short_name) {
  if (zembra_namespace_module_is_loaded(short_name)) return true;
  if (short_name.empty()) {
    _logger_warn("loadmodule needs a module name");
    return false;
  }
  if (!Utils::is_valid_module_name(short_name)) {
    _logger_warn(fmt::format("Invalid module name: {}", short_name));
    return false;
  }
  const std::string name = std::string(kZembraPrefix) + std::string(short_name);
  const int saved_errno = errno;
  LoadResult r = try_load_module(name);
  errno = saved_errno;
  if (r.outcome == LoadOutcome::NotFound || r.outcome == LoadOutcome::Failed) {
    _logger_warn(fmt::format("The module “{}” failed to load: {}", name, r.error));
    return false;
  }
  return true;
}

std::string load_error_string(const Zembra::Exception& e) {
  if (e.kind() == "ModuleLoadError") {
    std::string err = e.get("error");
    if (!err.empty()) return err == std::to_string(ENOENT) ? errno_text(ENOENT) : err;
  }
  return e.to_string();
}

std::string load_error_string(std::string_view error) { return std::string(error); }

void* module_symbol(std::string_view name, const char* symbol) {
  auto it = handles().find(name);
  return it == handles().end() ? nullptr : ::dlsym(it->second, symbol);
}

void _logger_warn(std::string_view message, bool quiet) {
  if (quiet && std::getenv(kBaseInstallEnv) && program_path().find(kInterpreterWord) == std::string::npos) return;
  Zembra::Carp::warn(message);
}

std::string _single_quote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

void _reset_has_lib_dir() { has_lib_dir = false; }

}  // namespace Zembra::LoadModule
