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

FirstLine read_first_line(const std::string& path) {
  FirstLine r;
  if (path.empty()) return r;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    r.error = errno;
    r.outcome = r.error == ENOENT || r.error == ENOTDIR ? FirstLine::Outcome::kMissing
                                                        : FirstLine::Outcome::kUnreadable;
    return r;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    r.outcome = FirstLine::Outcome::kNotRegular;
    return r;
  }
  char buf[kMaxRead];
  size_t have = 0;
  while (have < sizeof buf) {
    ssize_t n = ::read(fd, buf + have, sizeof buf - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.error = errno;
      ::close(fd);
      r.outcome = FirstLine::Outcome::kUnreadable;
      return r;
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  std::string_view content(buf, have);
  r.line = std::string(content.substr(0, content.find('\n')));
  r.outcome = FirstLine::Outcome::kRead;
  return r;
}

std::optional<pid_t> read_pid_file(const std::string& path) {
  FirstLine first = read_first_line(path);
  if (first.outcome != FirstLine::Outcome::kRead) return std::nullopt;
  return parse_pid_text(first.line);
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
