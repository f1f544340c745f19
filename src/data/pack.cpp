/*
 * Turns named fields with packing codes into a binary record layout and converts values to and
 * from it. The constructor passes each pair to add, which parses the code into items; sizing,
 * packing and unpacking then walk those items in the same order. Names and items are separate
 * lists: an integer code uses one name per repeat, a string code one name and x none, and both
 * directions must count names by that rule.
 */
#include "data/pack.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace Zembra {

using Zembra::Data::Value;

namespace {

// Bytes of one value of a numeric code. An unknown code gives 0, by which add refuses it; string
// codes give 0 as well, so callers test is_string_code first.
size_t width(char code) {
  switch (code) {
    case 'c': case 'C': case 'x': return 1;
    case 's': case 'S': case 'n': case 'v': return 2;
    case 'l': case 'L': case 'i': case 'I': case 'N': case 'V': return 4;
    case 'q': case 'Q': case 'j': case 'J': return 8;
    default: return 0;
  }
}

bool is_string_code(char c) { return c == 'a' || c == 'A' || c == 'Z'; }
bool is_signed(char c) { return c == 'c' || c == 's' || c == 'l' || c == 'q' || c == 'j' || c == 'i'; }
bool big_endian(char c) { return c == 'n' || c == 'N'; }

// Reduces a value to 64 bits, of which the caller writes only the low bytes, so -2 packed as c
// becomes 0xFE. Null, absent values and text that is no number or does not fit a long long become
// 0; text is read up to the first character that is not part of the number, so "12ab" gives 12.
uint64_t integer_of(const Value* v) {
  if (!v || v->is_null()) return 0;
  if (v->is_bool()) return v->as_bool();
  if (v->type() == Value::Type::Int) return static_cast<uint64_t>(v->as_int());
  if (v->type() == Value::Type::UInt) return v->as_uint();
  if (v->is_double()) return static_cast<uint64_t>(static_cast<int64_t>(v->as_double()));
  if (v->is_string()) {
    try {
      return static_cast<uint64_t>(std::stoll(v->as_string()));
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

}  // namespace

Pack::Pack(const std::vector<std::pair<std::string, std::string>>& fields) {
  for (const auto& [name, code] : fields) add(name, code);
}

Pack Pack::from_list(const std::vector<std::string>& flat) {
  if (flat.size() % 2 != 0)
    throw std::invalid_argument("Zembra::Pack needs pairs of field name and packing code");
  std::vector<std::pair<std::string, std::string>> pairs;
  for (size_t i = 0; i < flat.size(); i += 2) pairs.emplace_back(flat[i], flat[i + 1]);
  return Pack(pairs);
}

void Pack::add(const std::string& name, const std::string& code) {
  keys_.push_back(name);
  template_ += code;
  size_t i = 0;
  while (i < code.size()) {
    const char c = code[i++];
    if (c == ' ') continue;
    if (!is_string_code(c) && width(c) == 0)
      throw std::invalid_argument(std::string("Zembra::Pack: unknown packing code '") + c + "'");
    // Without digits the count is 1. The code "s2 A10" becomes the items {s, 2} and {A, 10}.
    size_t count = 1;
    if (i < code.size() && code[i] >= '0' && code[i] <= '9') {
      count = 0;
      while (i < code.size() && code[i] >= '0' && code[i] <= '9') count = count * 10 + (code[i++] - '0');
    }
    items_.push_back(Item{c, count});
  }
}

size_t Pack::size_of() const {
  size_t n = 0;
  for (const auto& it : items_) n += is_string_code(it.code) ? it.count : width(it.code) * it.count;
  return n;
}

std::string Pack::malloc() const { return std::string(size_of(), '\0'); }

std::string Pack::pack_from_hashref(const Value& map) const {
  std::string out;
  size_t key = 0;
  auto next_value = [&]() -> const Value* {
    const Value* v = key < keys_.size() ? map.find(keys_[key]) : nullptr;
    ++key;
    return v;
  };
  for (const auto& it : items_) {
    if (it.code == 'x') {
      out.append(it.count, '\0');
      continue;
    }
    if (is_string_code(it.code)) {
      const Value* v = next_value();
      std::string s = v ? v->to_text() : std::string();
      // Longer text is cut and shorter text filled: in A3, "abcde" gives "abc" and "a" gives "a"
      // with two spaces.
      s.resize(std::min(s.size(), it.count));
      out += s;
      out.append(it.count - s.size(), it.code == 'A' ? ' ' : '\0');
      continue;
    }
    const size_t w = width(it.code);
    for (size_t k = 0; k < it.count; ++k) {
      const uint64_t u = integer_of(next_value());
      for (size_t b = 0; b < w; ++b) {
        // With w = 2, n shifts 0x1234 by 8 and then 0, giving 12 34; v shifts by 0 and then 8,
        // giving 34 12.
        const size_t shift = big_endian(it.code) ? (w - 1 - b) * 8 : b * 8;
        out += static_cast<char>((u >> shift) & 0xff);
      }
    }
  }
  return out;
}

Value Pack::unpack_to_hashref(std::string_view buffer) const {
  std::vector<Value> values;
  size_t pos = 0;
  for (const auto& it : items_) {
    if (it.code == 'x') {
      pos += it.count;
      continue;
    }
    if (is_string_code(it.code)) {
      if (pos >= buffer.size()) break;
      std::string s(buffer.substr(pos, it.count));
      pos += it.count;
      if (it.code == 'Z') s = s.substr(0, s.find('\0'));
      // For text of blanks only, find_last_not_of gives npos, and npos + 1 wraps to 0, so the
      // whole string is erased. The explicit length 6 keeps the NUL in the set.
      if (it.code == 'A') s.erase(s.find_last_not_of(std::string(" \t\n\r\f\0", 6)) + 1);
      values.emplace_back(std::move(s));
      continue;
    }
    const size_t w = width(it.code);
    for (size_t k = 0; k < it.count && pos + w <= buffer.size(); ++k) {
      uint64_t u = 0;
      for (size_t b = 0; b < w; ++b) {
        const size_t shift = big_endian(it.code) ? (w - 1 - b) * 8 : b * 8;
        u |= static_cast<uint64_t>(static_cast<unsigned char>(buffer[pos + b])) << shift;
      }
      pos += w;
      // Spreads the sign bit over the upper bytes: 0xFE read as c has bit 7 set and becomes -2.
      // Eight-byte values are left out because a shift by 64 is undefined.
      if (is_signed(it.code) && w < 8 && (u >> (w * 8 - 1)) & 1) u |= ~uint64_t{0} << (w * 8);
      if (is_signed(it.code)) values.emplace_back(static_cast<long long>(u));
      else values.emplace_back(static_cast<unsigned long long>(u));
    }
  }
  Value out = Value::object();
  for (size_t k = 0; k < keys_.size(); ++k) out[keys_[k]] = k < values.size() ? values[k] : Value();
  return out;
}

}  // namespace Zembra
