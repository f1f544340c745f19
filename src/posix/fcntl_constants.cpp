/*
 * Turns flag names that arrive as text into their combined integer value. or_flags_text splits and
 * trims the text, then hands the names to or_flags, which shares or_names with the
 * initializer-list overload. or_names looks in a mutex-guarded cache before it consults the
 * constant table.
 */
#include "posix/fcntl_constants.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "errors/exception.h"

namespace Zembra::Fcntl {

namespace C = Constants;

#if defined(__x86_64__)
// ZEMBRA_CHECK(O_CREAT) compares the table's value for "O_CREAT" with the macro O_CREAT. A name
// absent from the table yields an empty optional, which equals no integer, so that stops the build
// too. A new table entry is checked only once it has a line here.
#define ZEMBRA_CHECK(n) static_assert(C::find(#n) == n, #n)
ZEMBRA_CHECK(O_RDONLY);
ZEMBRA_CHECK(O_WRONLY);
ZEMBRA_CHECK(O_RDWR);
ZEMBRA_CHECK(O_ACCMODE);
ZEMBRA_CHECK(O_CREAT);
ZEMBRA_CHECK(O_EXCL);
ZEMBRA_CHECK(O_TRUNC);
ZEMBRA_CHECK(O_APPEND);
ZEMBRA_CHECK(O_NONBLOCK);
ZEMBRA_CHECK(O_DIRECTORY);
ZEMBRA_CHECK(O_NOFOLLOW);
ZEMBRA_CHECK(O_CLOEXEC);
ZEMBRA_CHECK(LOCK_SH);
ZEMBRA_CHECK(LOCK_EX);
ZEMBRA_CHECK(LOCK_NB);
ZEMBRA_CHECK(LOCK_UN);
ZEMBRA_CHECK(F_GETFD);
ZEMBRA_CHECK(F_SETFD);
ZEMBRA_CHECK(F_GETFL);
ZEMBRA_CHECK(F_SETFL);
ZEMBRA_CHECK(FD_CLOEXEC);
ZEMBRA_CHECK(SEEK_SET);
ZEMBRA_CHECK(SEEK_CUR);
ZEMBRA_CHECK(SEEK_END);
ZEMBRA_CHECK(S_IFMT);
ZEMBRA_CHECK(S_IFSOCK);
ZEMBRA_CHECK(S_IFLNK);
ZEMBRA_CHECK(S_IFREG);
ZEMBRA_CHECK(S_IFBLK);
ZEMBRA_CHECK(S_IFDIR);
ZEMBRA_CHECK(S_IFCHR);
ZEMBRA_CHECK(S_IFIFO);
ZEMBRA_CHECK(S_ISUID);
ZEMBRA_CHECK(S_ISGID);
ZEMBRA_CHECK(S_IWOTH);
#undef ZEMBRA_CHECK
#endif

namespace {

std::mutex g_cache_mutex;
std::map<std::string, int, std::less<>> g_cache;  // joined names -> OR

template <typename Range>
int or_names(const Range& names) {
  std::string key;
  for (const auto& n : names) {
    // The names "O_WRONLY" and "O_CREAT" give the key "O_WRONLY,O_CREAT,". Order counts, so the
    // reverse list gets its own entry with the same value.
    key += n;
    key += ',';
  }
  {
    std::lock_guard lock(g_cache_mutex);
    auto it = g_cache.find(key);
    if (it != g_cache.end()) return it->second;
  }
  int value = 0;
  for (const auto& n : names) {
    std::optional<int> v = C::value_of(n);
    if (!v) {
      std::string name(n);
      throw Exception::create("InvalidParameter", "There is no flag constant named [_1]", {name},
                              {{"value", name}});
    }
    // O_WRONLY and O_CREAT give 1 | 64 = 65. Repeated names change nothing, and an empty list
    // gives 0.
    value |= *v;
  }
  // The lock is not held during the computation; two threads may both work out a value, but they
  // store the same one. An unknown name throws before this point and is never cached.
  std::lock_guard lock(g_cache_mutex);
  g_cache[key] = value;
  return value;
}

}  // namespace

std::optional<int> Constants::value_of(std::string_view name) { return find(name); }

int or_flags(std::initializer_list<std::string_view> names) { return or_names(names); }
int or_flags(const std::vector<std::string>& names) { return or_names(names); }

int or_flags_text(std::string_view text) {
  std::vector<std::string> names;
  size_t start = 0;
  while (true) {
    size_t bar = text.find('|', start);
    std::string_view part = text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    size_t b = part.find_first_not_of(" \t");
    size_t e = part.find_last_not_of(" \t");
    // A part with nothing but blanks becomes an empty name, which the table lacks. "O_RDWR|" is
    // therefore refused, as is an empty text.
    names.emplace_back(b == std::string_view::npos ? std::string_view() : part.substr(b, e - b + 1));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return or_flags(names);
}

}  // namespace Zembra::Fcntl
