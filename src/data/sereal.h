// Zembra::Sereal: the Sereal format (protocol versions 1 to 5) for the data
// of Zembra::Data::Value: the record that a forked child hands back to its
// parent, and the panel's cache files.
//
// The encoder writes protocol version 3, uncompressed: integers as POS,
// NEG, VARINT or ZIGZAG, doubles as DOUBLE, null as UNDEF, booleans as
// TRUE/FALSE, strings as (SHORT_)BINARY or, when marked utf8, as STR_UTF8,
// arrays and objects as references to them (ARRAYREF_n/HASHREF_n, else REFN
// followed by ARRAY/HASH).  Perl's Sereal::Decoder reads it as the matching
// Perl data.
//
// The decoder is strict: it refuses truncated input, counts and lengths
// larger than what is left of the input, trailing bytes, varints beyond 64
// bits, cyclic references, copies of copies, nesting deeper than the limit,
// Snappy and Zstandard compression (zlib-compressed bodies are inflated,
// within the size bound), regular expressions and the tags that have no
// Value form; with the options of
// `Decoder::create` it also refuses objects and STR_UTF8 strings that are not
// valid UTF-8.  References decode as what they point to; a shared item
// decodes as one copy per use.  Every refusal throws a plain
// Zembra::Exception whose text starts with kErrorPrefix.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/value.h"

namespace Zembra::Sereal {

using Zembra::Data::Value;

inline constexpr std::string_view kErrorPrefix = "Sereal: Error: ";
// Protocol version that the encoder writes.
inline constexpr int kEncoderVersion = 3;

struct DecoderOptions {
  bool refuse_snappy = true;      // Snappy-compressed documents are refused
  bool validate_utf8 = true;      // STR_UTF8 strings must be valid UTF-8
  bool no_bless_objects = true;   // objects decode as their plain data
  bool refuse_objects = true;     // documents holding objects are refused
  int max_recursion_depth = 100;  // deeper nesting is refused
  // Upper bound of the decoded size (bytes of strings plus a fixed charge
  // per item), as a multiple of the input length plus a floor, so that
  // shared items cannot blow a small document up.
  size_t max_expansion = 64;
  size_t expansion_floor = size_t{16} << 20;
};

class Decoder {
 public:
  // A decoder with the options of the fork-and-return record: refuse_snappy,
  // validate_utf8, no_bless_objects, refuse_objects, max_recursion_depth 100.
  static Decoder create();
  explicit Decoder(DecoderOptions options = {}) : options_(options) {}

  Value decode(std::string_view document) const;
  const DecoderOptions& options() const { return options_; }

 private:
  DecoderOptions options_;
};

class Encoder {
 public:
  std::string encode(const Value& data) const;
};

// Shorthands for Encoder().encode and Decoder::create().decode.
std::string encode(const Value& data);
Value decode(std::string_view document);

}  // namespace Zembra::Sereal
