#include "proc/proc_fs.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>

namespace Zembra::Proc::ProcFs {

bool read_fd(int fd, std::string& out, bool short_read_ends) {
  out.clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.clear();
      return false;
    }
    out.append(buf, static_cast<size_t>(n));
    if (n == 0) return true;
    // A process's stat, statm and cmdline hand out as much as fits in one
    // read, so a short read is the end there (one read per file instead
    // of two).  Tables of many records (net/tcp) may read short anywhere.
    if (short_read_ends && static_cast<size_t>(n) < sizeof buf) return true;
  }
}

bool read_file_at(int dirfd, const char* path, std::string& out, bool short_read_ends) {
  int fd = ::openat(dirfd, path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    out.clear();
    return false;
  }
  bool ok = read_fd(fd, out, short_read_ends);
  ::close(fd);
  return ok;
}

bool read_file(const std::string& path, std::string& out) {
  return read_file_at(AT_FDCWD, path.c_str(), out);
}

std::optional<std::string> read_link_at(int dirfd, const char* path) {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlinkat(dirfd, path, buf, sizeof buf);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

bool is_pid_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (c < '0' || c > '9') return false;
  return true;
}

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool parse_signed(std::string_view s, long long& out) {
  if (s.empty()) return false;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    i = 1;
  }
  long long v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = neg ? -v : v;
  return true;
}

}  // namespace

std::optional<StatLine> parse_stat(std::string_view content) {
  // The last ')' that has something other than ')' after it: the rightmost
  // ')' before the last character that is not one.
  size_t last_other = content.find_last_not_of(')');
  size_t split = last_other == std::string_view::npos || last_other == 0
                     ? std::string_view::npos
                     : content.rfind(')', last_other - 1);
  if (split == std::string_view::npos) return std::nullopt;
  StatLine st;
  st.name_part = content.substr(0, split);
  size_t pos = split + 1;
  if (pos < content.size() && content[pos] == ' ') ++pos;
  st.fields = content.substr(pos);

  int index = 0;
  size_t i = 0;
  std::string_view f = st.fields;
  while (i < f.size() && index <= PROC_STAT_STARTTIME) {
    while (i < f.size() && is_space(f[i])) ++i;
    if (i >= f.size()) break;
    size_t start = i;
    while (i < f.size() && !is_space(f[i])) ++i;
    std::string_view field = f.substr(start, i - start);
    long long v = 0;
    switch (index) {
      case PROC_STAT_STATE: st.state = field[0]; break;
      case PROC_STAT_PPID: if (parse_signed(field, v)) st.ppid = v; break;
      case PROC_STAT_PGRP: if (parse_signed(field, v)) st.pgrp = v; break;
      case PROC_STAT_UTIME: if (parse_signed(field, v)) st.utime = static_cast<unsigned long long>(v); break;
      case PROC_STAT_STIME: if (parse_signed(field, v)) st.stime = static_cast<unsigned long long>(v); break;
      case PROC_STAT_NICE: if (parse_signed(field, v)) st.nice = v; break;
      case PROC_STAT_STARTTIME: if (parse_signed(field, v)) st.starttime = static_cast<unsigned long long>(v); break;
      default: break;
    }
    ++index;
  }
  st.field_count = index;
  if (index == 0) return std::nullopt;
  return st;
}

std::string_view stat_command_name(std::string_view name_part) {
  size_t i = 0;
  while (i < name_part.size() && name_part[i] >= '0' && name_part[i] <= '9') ++i;
  while (i < name_part.size() && is_space(name_part[i])) ++i;
  if (i < name_part.size() && name_part[i] == '(') ++i;
  return name_part.substr(i);
}

std::optional<unsigned long long> start_time(const std::string& proc_path, pid_t pid) {
  std::string path = proc_path + "/" + std::to_string(pid) + "/stat";
  std::string content;
  if (!read_file(path, content)) return std::nullopt;
  auto st = parse_stat(content);
  if (!st || st->field_count <= PROC_STAT_STARTTIME) return std::nullopt;
  return st->starttime;
}

long clock_ticks() {
  static const long ticks = [] {
    long t = ::sysconf(_SC_CLK_TCK);
    return t > 0 ? t : 100L;
  }();
  return ticks;
}

}  // namespace Zembra::Proc::ProcFs
