// Zembra::Validate::FilesystemNodeName: can a text be one component of a
// file path?  No directory part, not a dot entry, not too long.
#pragma once

#include <cstddef>
#include <string_view>

namespace Zembra::Validate::FilesystemNodeName {

// The file-name limit of Linux file systems, in bytes.
inline constexpr size_t kMaxLength = 255;
// No path component may hold these.
inline constexpr char kDirectorySeparator = '/';
inline constexpr char kNul = '\0';

// 1, or raises Empty, Reserved (value), TooManyBytes (value, maxlength) or
// InvalidCharacters (value, invalid_characters), checked in that order.
int validate_or_die(std::string_view name);
// 1 when validate_or_die accepts the name, else 0.
int is_valid(std::string_view name);

}  // namespace Zembra::Validate::FilesystemNodeName
