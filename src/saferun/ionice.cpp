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
constexpr const char* kIdleClass = "3";
constexpr const char* kBadClass = "Invalid I/O scheduling class: ";
constexpr const char* kBadLevel = "Invalid I/O priority level: ";
constexpr const char* kUnknownClass =
    "The current I/O scheduling class could not be read; the I/O priority is left as it is.";

bool one_digit(const std::string& s, char max) {
  return s.size() == 1 && s[0] >= '0' && s[0] <= max;
}

std::optional<std::string> tool() {
  std::string path = IONICE_PATH ? *IONICE_PATH : FindBin::findbin("ionice").value_or("");
  if (path.empty() || ::access(path.c_str(), X_OK) != 0) return std::nullopt;
  return path;
}

// The class of this process as the tool reports it ("best-effort: prio 4",
// "idle", ...), as the class number to pass back; unset when the report
// cannot be read.  Class "none" has no level of its own: the kernel runs such
// a process as best-effort, which is the class that keeps it.
std::optional<std::string> current_class(const std::string& path) {
  auto out = SafeRun::Simple::saferun({path, kPidOption, std::to_string(::getpid())});
  if (!out || SafeRun::last_child_status() != 0) return std::nullopt;
  std::string report = out->substr(0, out->find('\n'));
  std::string name = report.substr(0, report.find(':'));
  static const std::map<std::string, std::string> classes = {
      {"none", "2"}, {"realtime", "1"}, {"best-effort", "2"}, {"idle", "3"}};
  auto it = classes.find(name);
  if (it == classes.end()) return std::nullopt;
  return it->second;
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
  // Only root changes the class; everyone else keeps it.
  if (::geteuid() != 0) io_class = std::string("0");
  // The tool given a level without a class sets best-effort, so keeping the
  // class means passing the current one.
  if (io_class == "0") {
    auto current = current_class(*path);
    if (!current) {
      Debug::log_warn(kUnknownClass);
      return 0;
    }
    io_class = *current;
  }
  std::vector<std::string> command = {*path, kClassOption, io_class};
  // The idle class has no levels: given one, the tool warns on our standard
  // error that it ignores it.
  if (io_class != kIdleClass) command.insert(command.end(), {kLevelOption, level});
  command.insert(command.end(), {kPidOption, std::to_string(::getpid())});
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
