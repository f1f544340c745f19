// Zembra::PwCache::Find: the search of a colon-separated account file for
// the first line whose field at an index equals a value, in large chunks and
// with a plain substring search instead of parsing every line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace Zembra::PwCache::Find {

// Size of each read of the search.
inline size_t PW_CHUNK_SIZE = 131072;
// A value holding any of these can never be a field.
inline constexpr std::string_view kForbiddenValueChars{":\n\r\0", 4};

// The fields (split at colons, trailing empty fields dropped) of the first
// line of the open file `fd` whose field `field_index` equals `value`; with
// `lowercase`, compared without regard to ASCII case.  Empty when none.
std::vector<std::string> field_with_value_in_pw_file(int fd, int field_index,
                                                     std::string_view value,
                                                     bool lowercase = false);

// The fields of a line between its colons, with the empty fields at its end
// dropped ("a::b::" gives "a", "", "b"; "" gives no field).
std::vector<std::string> split_fields(std::string_view line);

}  // namespace Zembra::PwCache::Find
