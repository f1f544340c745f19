// Zembra::FHUtils::Tiny: small questions about handles.
#pragma once

#include <cstdio>
#include <ios>
#include <string>
#include <type_traits>
#include <vector>

#include "fileutils/fd.h"

namespace Zembra::FHUtils::Tiny {

// 1 for a handle (an owned descriptor, a stdio stream, an iostream), 0 for
// anything else: plain values and paths included.
template <class T>
constexpr int is_a(const T&) {
  using U = std::remove_cvref_t<T>;
  return std::is_same_v<U, FileUtils::Fd> || std::is_same_v<U, std::FILE*> || std::is_base_of_v<std::ios_base, U>
             ? 1
             : 0;
}

// 1 when both are the same handle, or both have the same descriptor number
// other than 0 and -1; else 0.
int are_same(std::FILE* a, std::FILE* b);
int are_same(const FileUtils::Fd& a, const FileUtils::Fd& b);

// A bit string with bit n set for each descriptor n (least significant bit
// of the first byte is descriptor 0); an empty list gives "".
std::string to_bitmask(const std::vector<int>& fds);

}  // namespace Zembra::FHUtils::Tiny
