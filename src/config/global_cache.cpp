#include "config/global_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "data/json.h"
#include "fileutils/fd.h"
#include "fileutils/load_file.h"
#include "saferun/simple.h"

namespace Zembra::GlobalCache {

namespace {

struct Entry {
  std::optional<time_t> mtime;
  Data::Value data = Data::Value::object();
};

std::map<std::string, Entry, std::less<>> caches;

// The runner of commands whose output is not cached: standard output, or
// "" when the program could not be run.
std::string run_command(const std::vector<std::string>& command) {
  if (command.empty()) return {};
  return SafeRun::Simple::saferun(command).value_or("");
}

const Entry& entry(std::string_view name) {
  auto it = caches.find(name);
  if (it == caches.end()) {
    load_cache(name);
    it = caches.find(name);
  }
  return it->second;
}

const Data::Value* section_item(const Entry& e, std::string_view section, std::string_view key) {
  const Data::Value* s = e.data.find(section);
  return s && s->is_object() ? s->find(key) : nullptr;
}

std::string command_key(const std::vector<std::string>& command) {
  std::string key;
  for (size_t i = 0; i < command.size(); ++i) {
    if (i) key += kCommandSeparator;
    key += command[i];
  }
  return key;
}

}  // namespace

std::string _cache_file(std::string_view name) {
  if (name.empty() || name.front() == '.' || name.size() > 200) return {};
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-' || c == '.';
    if (!ok) return {};
  }
  return PRODUCT_CONF_DIR + "/" + std::string(name) + std::string(kCacheFileSuffix);
}

void load_cache(std::string_view name) {
  Entry& e = caches[std::string(name)];
  e = Entry{};
  const std::string file = _cache_file(name);
  if (file.empty()) return;
  FileUtils::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  try {
    Data::Value v = JSON::LoadFile(fd.get(), file);
    if (!v.is_object()) return;
    e.data = std::move(v);
    e.mtime = st.st_mtime;
  } catch (const std::exception&) {
    // Not JSON, or truncated: every question goes to the live source.
  }
}

std::optional<Data::Value> data(std::string_view name, std::string_view value_name, time_t min_time) {
  const Entry& e = entry(name);
  const Data::Value* v = section_item(e, "data", value_name);
  if (!v || !e.mtime || *e.mtime <= min_time) return std::nullopt;
  return *v;
}

std::optional<time_t> get_cache_mtime(std::string_view name) { return entry(name).mtime; }

std::string cachedcommand(std::string_view name, const std::vector<std::string>& command) {
  const Entry& e = entry(name);
  if (command.empty()) return {};
  struct stat st {};
  const bool known = ::stat(command[0].c_str(), &st) == 0;
  const Data::Value* v = section_item(e, "command", command_key(command));
  if (v && known && e.mtime && *e.mtime > st.st_mtime && *e.mtime > st.st_ctime) return v->to_text();
  return run_command(command);
}

std::string cachedmcommand(std::string_view name, time_t max_age, const std::vector<std::string>& command) {
  const Entry& e = entry(name);
  const Data::Value* v = section_item(e, "command", command_key(command));
  if (v && e.mtime && *e.mtime + max_age > ::time(nullptr)) return v->to_text();
  return run_command(command);
}

std::optional<std::string> loadfile(std::string_view name, const std::string& path, std::optional<time_t> file_time) {
  const Entry& e = entry(name);
  if (!file_time) {
    struct stat st {};
    file_time = ::stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
  }
  const Data::Value* v = section_item(e, "file", path);
  if (v && e.mtime && *e.mtime > *file_time) return v->to_text();
  return LoadFile::loadfile(path);
}

void clearcache() { caches.clear(); }

const std::string& default_product_dir(std::optional<std::string> dir) {
  if (dir) PRODUCT_CONF_DIR = std::move(*dir);
  return PRODUCT_CONF_DIR;
}

}  // namespace Zembra::GlobalCache
