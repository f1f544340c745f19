#include "saferun/ionice.h"

#include <unistd.h>

#include <map>
#include <vector>

#include "fileutils/find_bin.h"
#include "logging/debug.h"
#include "saferun/child_status.h"
#include "saferun/simple.h"

namespace Zembra::IONice {

std::optional<std::string> IONICE_PATH;

namespace {

constexpr const char* kClassOption = "-c";
constexpr const char* kLevelOption = "-n";
constexpr const char* kPidOption = "-p";
constexpr const char* kBadClass = "Invalid I/O scheduling class: ";
constexpr const char* kBadLevel = "Invalid I/O priority level: ";

bool one_digit(const std::string& s, char max) {
  return s.size() == 1 && s[0] >= '0' && s[0] <= max;
}

std::optional<std::string> tool() {
  std::string path = IONICE_PATH ? *IONICE_PATH : FindBin::findbin("ionice").value_or("");
  if (path.empty() || ::access(path.c_str(), X_OK) != 0) return std::nullopt;
  return path;
}

std::optional<int> run(std::vector<std::string> command) {
  auto out = SafeRun::Simple::saferun(command);
  if (!out) return 0;
  return SafeRun::last_child_status() == 0 ? 1 : 0;
}

}  // namespace

std::optional<int> ionice(const std::string& io_class_in, const std::string& level) {
  static const std::map<std::string, std::string> names = {
      {"keep", "0"}, {"real time", "1"}, {"best-effort", "2"}, {"idle", "3"}};
  std::string io_class = io_class_in;
  if (!one_digit(io_class, '3')) {
    auto it = names.find(io_class);
    if (it != names.end()) io_class = it->second;
  }
  if (!one_digit(io_class, '3')) {
    Debug::log_warn(kBadClass + io_class_in);
    return std::nullopt;
  }
  if (!one_digit(level, '7')) {
    Debug::log_warn(kBadLevel + level);
    return std::nullopt;
  }
  auto path = tool();
  if (!path) return std::nullopt;
  if (::geteuid() != 0) io_class = "0";
  std::vector<std::string> command = {*path};
  if (io_class != "0") {
    command.push_back(kClassOption);
    command.push_back(io_class);
  }
  command.insert(command.end(), {kLevelOption, level, kPidOption, std::to_string(::getpid())});
  return run(std::move(command));
}

std::optional<int> reset() {
  auto path = tool();
  if (!path) return std::nullopt;
  return run({*path, kClassOption, std::to_string(RESET_CLASS), kPidOption,
              std::to_string(::getpid())});
}

std::optional<std::string> get_ionice() {
  auto path = tool();
  if (!path) return std::nullopt;
  auto out = SafeRun::Simple::saferun({*path, kPidOption, std::to_string(::getpid())});
  if (!out) return std::nullopt;
  if (!out->empty() && out->back() == '\n') out->pop_back();
  return out;
}

}  // namespace Zembra::IONice
