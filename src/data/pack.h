// Zembra::Pack: a named binary record layout.  Each field has a name and a
// packing code of the pack/unpack template notation; the codes are joined
// into one template, and the values it packs or unpacks are matched to the
// field names in order.
//
// Codes understood (x86-64 sizes, native little-endian order unless named):
//   c C  8-bit      s S  16-bit    l L  32-bit    q Q j J  64-bit
//   i I  int (32-bit)              n N  16/32-bit big-endian
//   v V  16/32-bit little-endian   x    a zero byte (no value)
//   a A Z  a byte string of the count's length (a and Z fill with NUL, A with
//          spaces; unpacking A strips trailing blanks and NULs, Z stops at NUL)
// Each code may be followed by a repeat count (digits); "*" is not allowed.
// Lowercase codes are signed integers, uppercase ones unsigned.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/value.h"

namespace Zembra {

class Pack {
 public:
  // Pairs of field name and packing code.
  explicit Pack(const std::vector<std::pair<std::string, std::string>>& fields);
  // A flat list of name, code, name, code...; an odd number of elements
  // throws std::invalid_argument.
  static Pack from_list(const std::vector<std::string>& flat);

  const std::vector<std::string>& keys() const { return keys_; }
  const std::string& template_str() const { return template_; }

  // A map of field name to value; values beyond the fields are dropped,
  // fields beyond the buffer stay null.
  Zembra::Data::Value unpack_to_hashref(std::string_view buffer) const;
  // The values of `map` in field order; a missing field packs as 0 or "".
  std::string pack_from_hashref(const Zembra::Data::Value& map) const;
  // The record's size in bytes.
  size_t size_of() const;
  // A zero-filled buffer of the record's size.
  std::string malloc() const;

 private:
  struct Item {
    char code;
    size_t count;
  };
  void add(const std::string& name, const std::string& code);

  std::vector<std::string> keys_;
  std::string template_;
  std::vector<Item> items_;
};

}  // namespace Zembra
