#include "svcbounce/initd.h"

#include <dirent.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "fileutils/filesystem_node_name.h"
#include "data/pattern.h"
#include "services/enabled.h"
#include "svcbounce/systemd.h"

namespace Zembra::SvcBounce::Initd {

std::string INIT_D_DIR = "/etc/init.d";

namespace {
constexpr char kPathSeparator = '/';
}

int has_service_via_initd(const std::string& service) {
  if (service.empty()) return 0;
  Validate::FilesystemNodeName::validate_or_die(service);
  std::string path = INIT_D_DIR + kPathSeparator + service;
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace Zembra::SvcBounce::Initd

namespace Zembra::SvcBounce {

const char* const kProgramDirs[6] = {"/bin", "/usr/bin", "/sbin", "/usr/sbin", "/usr/local/bin",
                                     "/usr/local/sbin"};
std::string gl_special_program_path = "/sbin/rsyslogd";
const char* const kMysqladminDirs[3] = {kProgramDirs[1], kProgramDirs[4],
                                        "/usr/local/zembra/3rdparty/bin"};

namespace {

constexpr char kPathListSeparator = ':';

bool exists_followed(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

bool executable_regular_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The entry names of DIR in listing order; none when it cannot be read.
std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (struct dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  return names;
}

bool equals_caseless(const std::string& a, const std::string& b) {
  return a.size() == b.size() && ::strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

}  // namespace

void setuppath() {
  std::string path;
  for (const char* dir : kProgramDirs) {
    if (!exists_followed(dir)) continue;
    if (!path.empty()) path += kPathListSeparator;
    path += dir;
  }
  ::setenv("PATH", path.c_str(), 1);
}

std::string getinitfile(const std::string& service) {
  if (Systemd::has_service_via_systemd(service)) return "";
  if (service == kExcludedInitService) return "";
  const std::string quoted = Pattern::quote(service);
  const auto partial = Pattern::compile(std::string(kPartialPattern) + quoted, true);
  const auto numeric = Pattern::compile(std::string(kNumericPattern) + quoted, true);
  static const auto rpm_leftover = Pattern::compile("\\.rpm[a-z]+$");
  const std::string dir = Initd::INIT_D_DIR + "/";
  std::string partial_match, numeric_match;
  for (const std::string& name : list_dir(Initd::INIT_D_DIR)) {
    if (name.empty() || name[0] == '.' || rpm_leftover.search(name)) continue;
    if (!executable_regular_file(dir + name)) continue;
    if (equals_caseless(name, service)) return dir + name;
    if (partial_match.empty() && partial.search(name)) {
      partial_match = name;
    } else if (numeric_match.empty() && numeric.search(name)) {
      numeric_match = name;
    }
  }
  if (!partial_match.empty()) return dir + partial_match;
  if (!numeric_match.empty()) return dir + numeric_match;
  return "";
}

int _is_installed(const std::string& service) {
  if (service == kFirstSpecialService && ::access(gl_special_program_path.c_str(), X_OK) != 0) return 0;
  if (service != kFirstSpecialService && service != kSecondSpecialService) return 1;
  if (Systemd::has_service_via_systemd(service)) return 1;
  bool found = false;
  for (const char* probe : kSyslogProbeNames) {
    if (!getinitfile(probe).empty()) found = true;  // every probe is asked
  }
  return found ? 1 : 0;
}

int is_service_disabled(const std::string& service) {
  Validate::FilesystemNodeName::validate_or_die(service);
  if (!_is_installed(service)) return 1;
  const std::string marker = Services::Enabled::first_marker(service);
  struct stat st{};
  return ::stat(marker.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

std::string find_mysqladmin() {
  for (const char* dir : kMysqladminDirs) {
    std::string candidate = std::string(dir) + kMysqladminTail;
    if (exists_followed(candidate)) return candidate;
  }
  return "";
}

}  // namespace Zembra::SvcBounce
