#include "errors/time_local.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "errors/errno_guard.h"
#include "errors/exception.h"

namespace Zembra::Time::Local {

namespace {

struct StampCache {
  int64_t second = -1;
  std::string delimiter;
  std::string stamp;
  bool valid = false;
};

StampCache g_stamp;
std::optional<std::string> g_offset_string;
std::optional<long> g_offset_seconds;
std::optional<std::string> g_localtime_identity;

struct tm split_local(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  if (static_cast<int64_t>(tt) != t || ::localtime_r(&tt, &tm) == nullptr) {
    throw Exception::create("InvalidParameter", "The time “[_1]” cannot be shown as a local time.",
                            {std::to_string(t)}, {{"value", std::to_string(t)}});
  }
  return tm;
}

std::optional<std::string> localtime_identity() {
  struct stat st {};
  if (::lstat(ETC_LOCALTIME.c_str(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) {
    char buf[4096];
    ssize_t n = ::readlink(ETC_LOCALTIME.c_str(), buf, sizeof buf);
    if (n < 0) return std::nullopt;
    return "link:" + std::string(buf, static_cast<size_t>(n));
  }
  return "mtime:" + std::to_string(static_cast<long long>(st.st_mtime));
}

int64_t now_seconds() { return static_cast<int64_t>(::time(nullptr)); }

}  // namespace

std::string offset_string_from_minutes(int minutes) {
  int a = minutes < 0 ? -minutes : minutes;
  return fmt::format("{}{:02}{:02}", minutes < 0 ? '-' : '+', a / 60, a % 60);
}

int offset_minutes_at(int64_t t) {
  struct tm tm = split_local(t);
  // tm_gmtoff is the zone's offset at that very instant; whole minutes,
  // truncated toward zero (historical local mean times carry seconds).
  return static_cast<int>(tm.tm_gmtoff / 60);
}

std::string get_server_offset_as_offset_string(std::optional<int64_t> time) {
  ErrnoGuard keep_errno;
  if (!time) {
    std::optional<std::string> id = localtime_identity();
    if (id) {
      if (!g_localtime_identity) {
        g_localtime_identity = id;
      } else if (*g_localtime_identity != *id) {
        _clear_caches();
        g_localtime_identity = id;
      }
    }
  }
  if (time || !g_offset_string) {
    ::tzset();
    std::string text = offset_string_from_minutes(offset_minutes_at(time ? *time : now_seconds()));
    if (time) return text;
    g_offset_string = text;
  }
  return *g_offset_string;
}

long get_server_offset_in_seconds() {
  if (g_offset_seconds) return *g_offset_seconds;
  std::string s = get_server_offset_as_offset_string();
  long value = 0;
  // Sign, then two digits of hours and two of minutes.  The sign is taken
  // from the text itself so that "-0030" stays negative.
  size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    i = 1;
  }
  bool ok = s.size() >= i + 4;
  for (size_t k = i; ok && k < i + 4; ++k) ok = s[k] >= '0' && s[k] <= '9';
  if (ok) {
    long h = (s[i] - '0') * 10 + (s[i + 1] - '0');
    long m = (s[i + 2] - '0') * 10 + (s[i + 3] - '0');
    value = h * 3600 + m * 60;
    if (negative) value = -value;
  }
  g_offset_seconds = value;
  return value;
}

std::string localtime2timestamp(int64_t time, std::string_view delimiter) {
  if (delimiter.empty()) delimiter = kDefaultDelimiter;
  if (time == 0) time = now_seconds();
  if (g_stamp.valid && g_stamp.second == time && g_stamp.delimiter == delimiter) return g_stamp.stamp;
  if (delimiter.find_first_of("\r\n") != std::string_view::npos) {
    throw Exception::create("InvalidParameter", "The time-stamp delimiter “[_1]” holds a line break.",
                            {std::string(delimiter)}, {{"value", std::string(delimiter)}});
  }
  ErrnoGuard keep_errno;
  ::tzset();
  struct tm tm = split_local(time);
  std::string stamp = fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02} {}", tm.tm_year + 1900,
                                  tm.tm_mon + 1, tm.tm_mday, delimiter, tm.tm_hour, tm.tm_min,
                                  tm.tm_sec, offset_string_from_minutes(static_cast<int>(tm.tm_gmtoff / 60)));
  g_stamp.second = time;
  g_stamp.delimiter = std::string(delimiter);
  g_stamp.stamp = stamp;
  g_stamp.valid = true;
  return stamp;
}

void _clear_caches() {
  g_stamp = StampCache{};
  g_offset_string.reset();
  g_offset_seconds.reset();
  g_localtime_identity.reset();
  ::tzset();
}

}  // namespace Zembra::Time::Local
