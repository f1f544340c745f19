/*
 * Cuts or joins what the caller writes into one piece and hands it to the callback, which is not
 * called for an empty piece.
 */
#include "saferun/io_callback_write.h"

#include <stdexcept>

namespace Zembra::Ext::IO::Callback {

namespace {
constexpr const char* kNegativeLength = "Negative length";
constexpr const char* kOffsetOutside = "Offset outside string";
}  // namespace

// The length is cut to the data first, then to what follows the offset. With "hello", length 10
// and offset -2, the length becomes 5, the offset 3, the length 2, and "lo" is passed on.
size_t Write::syswrite(std::string_view data, std::optional<long> length,
                       std::optional<long> offset) {
  const long size = static_cast<long>(data.size());
  long len = length.value_or(size);
  if (len < 0) throw std::invalid_argument(kNegativeLength);
  if (len > size) len = size;
  long off = offset.value_or(0);
  if (off < 0) {
    off += size;
    if (off < 0) throw std::invalid_argument(kOffsetOutside);
  }
  // An offset equal to the size is allowed and gives 0.
  if (off > size) throw std::invalid_argument(kOffsetOutside);
  if (len > size - off) len = size - off;
  if (len != 0) _callback(data.substr(static_cast<size_t>(off), static_cast<size_t>(len)));
  return static_cast<size_t>(len);
}

int Write::print(const std::vector<std::string>& items) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) text += OUTPUT_FIELD_SEPARATOR;
    text += items[i];
  }
  text += OUTPUT_RECORD_SEPARATOR;
  write(text);
  return 1;
}

void Write::write(std::string_view data) {
  if (!data.empty()) _callback(data);
}

}  // namespace Zembra::Ext::IO::Callback
