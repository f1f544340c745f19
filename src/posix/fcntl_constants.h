// Zembra::Fcntl::Constants: the Linux x86-64 values of the open, lock,
// descriptor-control, seek and file-type constants by name, and
// Zembra::Fcntl::or_flags, which turns names of them into their OR.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Zembra::Fcntl {

// The constant table.  The names are the C library's macro names, so C++
// code uses the macros themselves (the values are checked against them at
// build time); the table serves names that arrive as text.
namespace Constants {
struct Entry {
  std::string_view name;
  int value;
};
inline constexpr Entry kTable[] = {
    {"O_RDONLY", 0},      {"O_WRONLY", 1},     {"O_RDWR", 2},         {"O_ACCMODE", 3},      {"O_CREAT", 64},
    {"O_EXCL", 128},      {"O_TRUNC", 512},    {"O_APPEND", 1024},    {"O_NONBLOCK", 2048},  {"O_DIRECTORY", 65536},
    {"O_NOFOLLOW", 131072}, {"O_CLOEXEC", 524288},
    {"LOCK_SH", 1},       {"LOCK_EX", 2},      {"LOCK_NB", 4},        {"LOCK_UN", 8},
    {"F_GETFD", 1},       {"F_SETFD", 2},      {"F_GETFL", 3},        {"F_SETFL", 4},        {"FD_CLOEXEC", 1},
    {"SEEK_SET", 0},      {"SEEK_CUR", 1},     {"SEEK_END", 2},
    {"S_IFMT", 61440},    {"S_IFSOCK", 49152}, {"S_IFLNK", 40960},    {"S_IFREG", 32768},    {"S_IFBLK", 24576},
    {"S_IFDIR", 16384},   {"S_IFCHR", 8192},   {"S_IFIFO", 4096},     {"S_ISUID", 2048},     {"S_ISGID", 1024},
    {"S_IWOTH", 2},
};

constexpr std::optional<int> find(std::string_view name) {
  for (const Entry& e : kTable)
    if (e.name == name) return e.value;
  return std::nullopt;
}

// The value of the constant `name`, or nothing when there is none.
std::optional<int> value_of(std::string_view name);
}  // namespace Constants

// The OR of the named constants.  A name that is not a constant raises
// InvalidParameter whose message ends with the name.
int or_flags(std::initializer_list<std::string_view> names);
int or_flags(const std::vector<std::string>& names);
// Names joined by "|" ("O_WRONLY|O_CREAT"); blanks around names are allowed.
int or_flags_text(std::string_view text);

}  // namespace Zembra::Fcntl
