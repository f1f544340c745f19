#include "pwcache/build.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "data/load_module.h"
#include "errors/exception.h"
#include "fileutils/read_fast.h"
#include "pwcache/cache.h"
#include "pwcache/helpers.h"
#include "pwcache/pw_cache.h"
#include "pwcache/pw_record.h"

namespace Zembra::PwCache::Build {

namespace {

const LoadModule::ModuleRegistration kRegistration{kModuleName};

std::vector<std::string> split_fields(std::string_view line) {
  std::vector<std::string> fields;
  size_t pos = 0;
  for (;;) {
    size_t colon = line.find(':', pos);
    fields.emplace_back(line.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos));
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  return fields;
}

}  // namespace

int init_passwdless_pwcache() {
  const std::string path = _passwd_path();
  const long long passwd_time = _mtime_of(path);
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Helpers::cluck("Failed to open the password file in “" + Helpers::default_conf_dir + "”: " + errno_text(errno));
    return 0;
  }
  try {
    LoadFile::ReadFast::read_all_fast(fd, text);
  } catch (const std::exception& e) {
    ::close(fd);
    Helpers::cluck("Failed to read the password file in “" + Helpers::default_conf_dir + "”: " + e.what());
    return 0;
  }
  ::close(fd);

  Cache::clear();
  auto& cache = Cache::_cache();
  std::set<std::string> names, uids;
  int count = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    auto f = split_fields(line);
    auto at = [&f](size_t i) { return i < f.size() ? f[i] : std::string(); };
    const std::string name = at(0);
    if (name.empty() || name.find_first_of(kForbiddenNameChars) != std::string::npos) continue;
    if (!names.insert(name).second) continue;
    PwRecord r;
    r.name = name;
    r.password = kPasswordPlaceholder;
    r.passwd_field = kPasswordPlaceholder;
    r.uid = at(2);
    r.gid = at(3);
    r.gecos = at(4);
    r.home = at(5);
    r.shell = at(6);
    r.passwd_mtime = passwd_time;
    r.shadow_mtime = passwd_time;
    Cache::Entry entry{passwd_time, passwd_time, std::make_shared<const PwRecord>(std::move(r))};
    const std::string uid = at(2);
    if (is_uid_form(uid) && (uid != "0" || name == kSuperuserName) && uids.insert(uid).second)
      cache["2:" + uid] = entry;
    cache["0:" + name] = entry;
    ++count;
  }
  Cache::set_inited();
  Cache::is_safe(true);
  return count;
}

}  // namespace Zembra::PwCache::Build
