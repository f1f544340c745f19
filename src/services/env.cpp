#include "services/env.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <stdexcept>

#include "errors/exception.h"
#include "os/timezones.h"
#include "saferun/env.h"

namespace Zembra::Services::Env {

const std::vector<std::string> kKeptNames = {
    // Terminal and locale of the caller.
    "LC_ALL", "LINES", "COLUMNS", "COLORTERM", "HOSTNAME", "TERM", "LANG", "LANGUAGE", "LC_MESSAGES",
    // Read by later steps of the run.
    "SVCBOUNCE_CHECKMODE_HEADER", "ZEMBRA_BASE_INSTALL", "ZEMBRA_RPM_LOCKED_IN_PARENT",
    "ZEMBRA_PHPENGINE"};

std::string SERVER_ENVIRONMENT_FILE = "/etc/environment";

namespace {

constexpr const char* kSuperuser = "root";
constexpr const char* kChdirFailure = "The system failed to change into the root folder: ";
// Variables of the caller's session that must not reach a daemon started
// as root: its temporary directory (a path the caller chose), its shell and
// its login name.
constexpr const char* kCallersVariables[] = {"TMP", "TEMP", "TMPDIR", "SHELL", "LOGNAME"};
constexpr const char* kTempDirVariable = "TMPDIR";
constexpr size_t kMaxEnvironmentFileSize = 65536;

// The file's text when it is a regular file of root's that only root may
// write; nothing otherwise.
std::optional<std::string> read_root_file(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  std::optional<std::string> text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && !(st.st_mode & 022) &&
      size_t(st.st_size) <= kMaxEnvironmentFileSize) {
    std::string buf(size_t(st.st_size), '\0');
    size_t got = 0;
    while (got < buf.size()) {
      ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += size_t(n);
    }
    buf.resize(got);
    text = std::move(buf);
  }
  ::close(fd);
  return text;
}

}  // namespace

std::optional<std::string> server_temp_dir() {
  auto text = read_root_file(SERVER_ENVIRONMENT_FILE);
  if (!text) return std::nullopt;
  std::optional<std::string> found;
  size_t pos = 0;
  while (pos < text->size()) {
    size_t nl = text->find('\n', pos);
    std::string line = text->substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text->size() : nl + 1;
    size_t b = line.find_first_not_of(" \t");
    if (b == std::string::npos) continue;
    line.erase(0, b);
    if (line.rfind("export ", 0) == 0) line.erase(0, line.find_first_not_of(' ', 7));
    const std::string key = std::string(kTempDirVariable) + "=";
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) value.pop_back();
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    // The last setting wins, as for the session; only an absolute path of
    // printable characters is one.
    bool printable = std::all_of(value.begin(), value.end(), [](char c) {
      return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f;
    });
    found = !value.empty() && value.front() == '/' && printable ? std::optional(value) : std::nullopt;
  }
  return found;
}

void setup_env_for_starting_a_daemon() {
  Zembra::Env::CleanEnvOptions options;
  options.keep = kKeptNames;
  Zembra::Env::clean_env(options);
  for (const char* name : kCallersVariables) ::unsetenv(name);
  // The server's own temporary directory, when its environment names one.
  if (auto tmp = server_temp_dir()) ::setenv(kTempDirVariable, tmp->c_str(), 1);
  ::setenv("HOME", kDaemonHome, 1);
  ::setenv("USER", kSuperuser, 1);
  ::setenv("SVCBOUNCE", "1", 1);
  // TZ is the server's zone; when that cannot be worked out, the caller's TZ
  // (it is on the safe list) must not reach the daemons either: without TZ
  // they follow the system's local-time file.
  if (auto tz = ::Zembra::Timezones::calculate_TZ_env(); tz && !tz->empty())
    ::setenv("TZ", tz->c_str(), 1);
  else
    ::unsetenv("TZ");
  if (::chdir("/") != 0) throw std::runtime_error(kChdirFailure + errno_text(errno));
}

}  // namespace Zembra::Services::Env
