#include "config/load_config.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <string_view>

#include "data/time_hires.h"
#include "errors/exception.h"
#include "fileutils/read_fast.h"

namespace Zembra::Config::LoadConfig {

namespace {

constexpr std::string_view kNotRegular = "it is not a regular file";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Waits, up to LOCK_WAIT_SECONDS, for the lock; nothing when it stays busy.
std::optional<FileUtils::Flock> wait_for_lock(int fd, bool exclusive) {
  FileUtils::Fd dup(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!dup) return std::nullopt;
  const std::vector<std::string> words = {exclusive ? "EX" : "SH", "NB"};
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration<double>(LOCK_WAIT_SECONDS);
  for (;;) {
    if (auto lock = FileUtils::Flock::flock(dup, words)) return lock;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    TimeHiRes::sleep(kLockPollSeconds);
  }
}

std::optional<FileVersion> version_from(const struct stat& st) {
  FileVersion v;
  v.dev = st.st_dev;
  v.ino = st.st_ino;
  v.mtime_sec = static_cast<long long>(st.st_mtim.tv_sec);
  v.mtime_nsec = st.st_mtim.tv_nsec;
  v.size = st.st_size;
  return v;
}

}  // namespace

std::optional<FileVersion> version_of_fd(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return std::nullopt;
  return version_from(st);
}

std::optional<FileVersion> version_of_path(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return version_from(st);
}

std::pair<int, int> parse_config_text(std::string_view text, ConfigMap& target) {
  int garbage = 0, first = 0, number = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++number;
    std::string_view content = trim(line);
    if (content.empty() || content.front() == '#') continue;
    size_t eq = line.find('=');
    std::string_view key = eq == std::string_view::npos ? std::string_view() : trim(line.substr(0, eq));
    bool bad = key.empty() || key.find_first_of(" \t") != std::string_view::npos ||
               key.find('\0') != std::string_view::npos;
    if (bad) {
      if (!garbage++) first = number;
      continue;
    }
    std::string_view value = line.substr(eq + 1);
    while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
    target[std::string(key)] = std::string(value);
  }
  return {garbage, first};
}

Result loadConfig(const std::string& path, ConfigMap& target, const Options& options) {
  Result r;
  FileUtils::Fd fd;
  // A writer replaces the file by rename: a lock won on the old file is
  // worth nothing, so the file is opened again until lock and name agree.
  for (int attempt = 0;; ++attempt) {
    // Opened without blocking and read only when it is a regular file: a
    // FIFO or a device at the path would hold the run forever.
    fd = FileUtils::Fd(::open(path.c_str(), (options.rw ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
      r.error_number = errno;
      r.error = errno_text(r.error_number);
      return r;
    }
    struct stat opened {};
    int fl = -1;
    if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || (fl = ::fcntl(fd.get(), F_GETFL)) == -1 ||
        ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) == -1) {
      r.error_number = EINVAL;
      r.error = std::string(kNotRegular);
      return r;
    }
    if (!options.lock) break;
    r.lock = wait_for_lock(fd.get(), options.rw);
    struct stat held {}, named {};
    if (!r.lock || attempt >= kReopenAttempts || ::fstat(fd.get(), &held) != 0 ||
        ::stat(path.c_str(), &named) != 0 || (held.st_dev == named.st_dev && held.st_ino == named.st_ino))
      break;
    r.lock.reset();
  }
  // Taken before the read: a change during the read makes the file another
  // version than the one recorded, never the other way round.
  r.version = version_of_fd(fd.get());
  std::string text;
  try {
    LoadFile::ReadFast::read_all_fast(fd.get(), text);
  } catch (const Exception& e) {
    r.error_number = e.error_number();
    r.error = e.to_en_string_no_id();
    r.lock.reset();
    return r;
  }
  auto [garbage, first] = parse_config_text(text, target);
  r.garbage_lines = garbage;
  r.first_garbage_line = first;
  if (garbage && !options.ignore_garbage) {
    r.error = "garbage at line " + std::to_string(first);
    r.error_number = EINVAL;
    r.lock.reset();
    return r;
  }
  r.result = true;
  if (options.keep_handle) r.fh = std::move(fd);
  return r;
}

}  // namespace Zembra::Config::LoadConfig
