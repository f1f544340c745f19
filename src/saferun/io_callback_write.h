// Zembra::Ext::IO::Callback::Write: a write-only handle that passes every
// written piece to a function.  It has no operating-system descriptor
// (fileno -1), so a runner given one reads the child's stream through a
// pipe and passes everything on.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "saferun/sink.h"

namespace Zembra::Ext::IO::Callback {

class Write : public SafeRun::Sink {
 public:
  using Function = std::function<void(std::string_view piece)>;

  explicit Write(Function callback) : _callback(std::move(callback)) {}

  int fileno() const { return -1; }
  int close() { return 1; }

  // A system-style write: `length` defaults to the data's length and is cut
  // to it (negative: refused); `offset` defaults to 0, a negative one counts
  // from the end (still before the start, or beyond the end: refused).
  // Returns the length passed on.
  size_t syswrite(std::string_view data, std::optional<long> length = std::nullopt,
                  std::optional<long> offset = std::nullopt);
  // One write of the items joined with the output field separator, then the
  // output record separator.  Returns 1.
  int print(const std::vector<std::string>& items);
  template <typename... Args>
  int printf(fmt::format_string<Args...> format, Args&&... args) {
    write(fmt::format(format, std::forward<Args>(args)...));
    return 1;
  }

  // Sink: the whole piece.
  void write(std::string_view data) override;

  // Put between and after the items of print (empty: nothing).
  static inline std::string OUTPUT_FIELD_SEPARATOR;
  static inline std::string OUTPUT_RECORD_SEPARATOR;

 protected:
  Function _callback;
};

}  // namespace Zembra::Ext::IO::Callback
