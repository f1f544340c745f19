// Zembra::LoadFile::ReadFast: the two read primitives every reader uses.
// An interrupted read is repeated and is no failure.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace Zembra::LoadFile::ReadFast {

inline constexpr size_t kChunkSize = 262144;

// One read(2) of at most `length` bytes into `buffer`, at `offset` within it
// when given (the buffer is extended or cut there); otherwise the buffer is
// replaced.  Answers the bytes read, 0 at end of file.  A read error throws
// Zembra::Exception::IO::ReadError with the error number.
size_t read_fast(int fd, std::string& buffer, size_t length, std::optional<size_t> offset = std::nullopt);

// Reads to end of file, appending to `buffer`.
void read_all_fast(int fd, std::string& buffer);

}  // namespace Zembra::LoadFile::ReadFast
