#include "servicemanager/pid_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace Zembra::ServiceManager::PidFile {
namespace {

constexpr std::string_view kProcRoot = "/proc";
// Enough for any pid line; a pid file is never larger.
constexpr size_t kMaxRead = 4096;

std::optional<pid_t> parent_of(pid_t pid) {
  std::ifstream in(std::string(kProcRoot) + "/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // The command name may hold blanks and parentheses: fields follow the last ')'.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  long ppid = 0;
  if (!(rest >> state >> ppid)) return std::nullopt;
  return static_cast<pid_t>(ppid);
}

}  // namespace

std::vector<pid_t> get_pid_lineage() {
  std::vector<pid_t> lineage;
  pid_t pid = ::getpid();
  while (pid > 0 && lineage.size() < 4096) {
    if (std::find(lineage.begin(), lineage.end(), pid) != lineage.end()) break;
    lineage.push_back(pid);
    auto parent = parent_of(pid);
    if (!parent) break;
    pid = *parent;
  }
  return lineage;
}

std::optional<pid_t> parse_pid_text(std::string_view content) {
  std::string_view line = content.substr(0, content.find('\n'));
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!line.empty() && blank(line.front())) line.remove_prefix(1);
  while (!line.empty() && blank(line.back())) line.remove_suffix(1);
  if (line.empty() || line.size() > 7) return std::nullopt;
  long value = 0;
  for (char c : line) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value <= 1 || value > kMaxPid) return std::nullopt;
  auto pid = static_cast<pid_t>(value);
  auto lineage = get_pid_lineage();
  if (std::find(lineage.begin(), lineage.end(), pid) != lineage.end()) return std::nullopt;
  return pid;
}

std::optional<pid_t> read_pid_file(const std::string& path) {
  if (path.empty()) return std::nullopt;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  std::string content;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buf[kMaxRead];
    ssize_t n;
    do {
      n = ::read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n > 0) content.assign(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return parse_pid_text(content);
}

bool pid_exists(pid_t pid) {
  if (pid <= 0) return false;
  struct stat st{};
  std::string dir = std::string(kProcRoot) + "/" + std::to_string(pid);
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<pid_t> is_pidfile_running(const std::string& path) {
  auto pid = read_pid_file(path);
  if (pid && pid_exists(*pid)) return pid;
  return std::nullopt;
}

}  // namespace Zembra::ServiceManager::PidFile
