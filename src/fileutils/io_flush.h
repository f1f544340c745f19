// Zembra::IO::Flush: write a whole buffer to a descriptor that may be
// non-blocking, waiting (poll(2), so any descriptor number works) for it to
// become writable.
#pragma once

#include <optional>
#include <string_view>

namespace Zembra::IO::Flush {

// Returns when the whole buffer is written.  `timeout` (seconds; nothing:
// no limit) bounds each wait for writability.  Raises IO::WriteError (error,
// length still unwritten), IO::SelectError, or Timeout.
void write_all(int fd, std::optional<double> timeout, std::string_view buffer);

}  // namespace Zembra::IO::Flush
