// Zembra::AdminBin::Serializer::FailOK: the guarded reader of the password
// disk cache's files.  The files are JSON and the JSON reader is compiled
// in, so the reader is always there: the disk cache never depends on an
// outside serializer having been loaded first.  Every failure (an
// unreadable, empty, truncated or non-JSON file) gives an empty answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/value.h"

namespace Zembra::AdminBin::Serializer::FailOK {

// Bytes read from a cache file at most; a longer file is no cache file.
inline constexpr size_t kMaxFileLength = 65535;

// Whether the reader is available: always 1 here.
bool LoadModule();

// The value in the file open at `fd` (read from its position), or nothing.
// `path` names the file in debug output only.
std::optional<Data::Value> LoadFile(int fd, std::string_view path = {});
// The value in the file at `path`, or nothing.
std::optional<Data::Value> LoadFile(const std::string& path);

}  // namespace Zembra::AdminBin::Serializer::FailOK
