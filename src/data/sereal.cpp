/*
 * Converts Value trees to Sereal bytes and back. Encoding is one recursive pass in which put_value
 * writes a tag and its data for each value, behind a fixed header. Decoding builds a Parser per
 * call, which checks the header, inflates a zlib body into its own storage and then reads one item
 * recursively from pos_. Items with the track bit are remembered by position for later references,
 * while COPY moves pos_ back to read earlier bytes again. A size budget and a depth limit are
 * checked along the way, and fail throws with the offset.
 */
#include "data/sereal.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_map>

#include <fmt/format.h>
#include <zlib.h>

#include "data/utf8.h"
#include "errors/exception.h"

namespace Zembra::Sereal {

namespace {

// Tags (the track bit 0x80 masked off).
enum : uint8_t {
  POS_0 = 0x00,
  NEG_16 = 0x10,
  VARINT = 0x20,
  ZIGZAG = 0x21,
  FLOAT = 0x22,
  DOUBLE = 0x23,
  LONG_DOUBLE = 0x24,
  UNDEF = 0x25,
  BINARY = 0x26,
  STR_UTF8 = 0x27,
  REFN = 0x28,
  REFP = 0x29,
  HASH = 0x2a,
  ARRAY = 0x2b,
  OBJECT = 0x2c,
  OBJECTV = 0x2d,
  ALIAS = 0x2e,
  COPY = 0x2f,
  WEAKEN = 0x30,
  REGEXP = 0x31,
  OBJECT_FREEZE = 0x32,
  OBJECTV_FREEZE = 0x33,
  NO = 0x34,
  YES = 0x35,
  FLOAT_128 = 0x38,
  CANONICAL_UNDEF = 0x39,
  FALSE_TAG = 0x3a,
  TRUE_TAG = 0x3b,
  MANY = 0x3c,
  PACKET_START = 0x3d,
  EXTEND = 0x3e,
  PAD = 0x3f,
  ARRAYREF_0 = 0x40,
  HASHREF_0 = 0x50,
  SHORT_BINARY_0 = 0x60,
  TRACK_BIT = 0x80,
};

constexpr std::string_view kMagicV3 = "=\xF3rl";
constexpr std::string_view kMagicV1 = "=srl";
constexpr std::string_view kMagicUtf8 = "=\xC3\xB3rl";
// Decoded-size charge of one item besides its string bytes.
constexpr size_t kItemCharge = 16;
// Array items reserved before they are read, at most.
constexpr uint64_t kMaxReserve = 1024;

// ---------------------------------------------------------------- encoder

void put_varint(std::string& out, uint64_t v) {
  // Seven bits go into each byte, lowest group first, with 0x80 set while more follow: 300 becomes
  // 0xAC 0x02.
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

void put_string(std::string& out, const std::string& s, bool utf8) {
  if (utf8) {
    out += static_cast<char>(STR_UTF8);
    put_varint(out, s.size());
  } else if (s.size() < 32) {
    // The length sits in the low five bits of the tag, so 31 bytes is the longest text that fits:
    // 0x60 + 31 is 0x7F, just below the track bit.
    out += static_cast<char>(SHORT_BINARY_0 + s.size());
  } else {
    out += static_cast<char>(BINARY);
    put_varint(out, s.size());
  }
  out += s;
}

void put_value(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: out += static_cast<char>(UNDEF); break;
    case Value::Type::Bool: out += static_cast<char>(v.as_bool() ? TRUE_TAG : FALSE_TAG); break;
    case Value::Type::Int: {
      const int64_t i = v.as_int();
      if (i >= 0 && i < 16) {
        out += static_cast<char>(POS_0 + i);
      } else if (i < 0 && i >= -16) {
        // -1 gives 0x1F and -16 gives 0x10; item_body gets the number back by subtracting 32 from
        // the tag.
        out += static_cast<char>(NEG_16 + (i + 32 - 16));
      } else if (i >= 0) {
        out += static_cast<char>(VARINT);
        put_varint(out, static_cast<uint64_t>(i));
      } else {
        out += static_cast<char>(ZIGZAG);
        // Moves the sign to bit 0 so that small negative numbers stay short: -17 doubles to -34,
        // and the exclusive or with all ones gives 33, a single byte.
        put_varint(out, (static_cast<uint64_t>(i) << 1) ^ static_cast<uint64_t>(i >> 63));
      }
      break;
    }
    case Value::Type::UInt:
      out += static_cast<char>(VARINT);
      put_varint(out, v.as_uint());
      break;
    case Value::Type::Double: {
      const double d = v.as_double();
      char b[8];
      std::memcpy(b, &d, 8);  // x86-64: already little endian
      out += static_cast<char>(DOUBLE);
      out.append(b, 8);
      break;
    }
    case Value::Type::String: put_string(out, v.as_string(), v.utf8()); break;
    case Value::Type::Array: {
      const auto& a = v.as_array();
      if (a.size() < 16) {
        out += static_cast<char>(ARRAYREF_0 + a.size());
      } else {
        out += static_cast<char>(REFN);
        out += static_cast<char>(ARRAY);
        put_varint(out, a.size());
      }
      for (const auto& e : a) put_value(out, e);
      break;
    }
    case Value::Type::Object: {
      const auto& o = v.as_object();
      if (o.size() < 16) {
        out += static_cast<char>(HASHREF_0 + o.size());
      } else {
        out += static_cast<char>(REFN);
        out += static_cast<char>(HASH);
        put_varint(out, o.size());
      }
      for (const auto& [k, e] : o) {
        put_string(out, k, false);
        put_value(out, e);
      }
      break;
    }
  }
}

// ---------------------------------------------------------------- decoder

[[noreturn]] void fail(const std::string& what, size_t offset) {
  throw Zembra::Exception::create_base_raw(fmt::format("{}{} at offset {} of input", kErrorPrefix, what, offset));
}

// What the budget counts for a whole tree, found by walking it anew at each call. The array [1,
// "abc"] weighs 16 + 16 + 19 = 51.
size_t weight(const Value& v) {
  size_t w = kItemCharge;
  switch (v.type()) {
    case Value::Type::String: w += v.as_string().size(); break;
    case Value::Type::Array:
      for (const auto& e : v.as_array()) w += weight(e);
      break;
    case Value::Type::Object:
      for (const auto& [k, e] : v.as_object()) w += k.size() + weight(e);
      break;
    default: break;
  }
  return w;
}

class Parser {
 public:
  Parser(const DecoderOptions& o, std::string_view doc) : opt_(o), doc_(doc) {
    // With the default options a 1000-byte document gets 16,777,216 + 64,000. A zlib document is
    // measured by its compressed size.
    budget_ = o.expansion_floor + o.max_expansion * doc.size();
  }

  Value run() {
    read_header();
    Value v = item(0, Ctx::Value);
    while (pos_ < doc_.size() && byte_at(pos_) == PAD) ++pos_;
    if (pos_ != doc_.size()) fail("Trailing bytes after the document body", pos_);
    return v;
  }

 private:
  enum class Ctx { Value, Key, Copy };

  uint8_t byte_at(size_t p) const { return static_cast<uint8_t>(doc_[p]); }

  uint8_t next_byte() {
    if (pos_ >= doc_.size()) fail("Unexpected end of input", pos_);
    return byte_at(pos_++);
  }

  uint64_t varint() {
    const size_t start = pos_;
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      const uint8_t b = next_byte();
      // The tenth byte starts at shift 63, where only its lowest bit still fits. Nine bytes of
      // 0xFF and a final 0x01 give the largest value; a final 0x02 is refused.
      if (shift == 63 && (b & 0x7e)) fail("Varint overflows 64 bits", start);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
      if (shift >= 63) fail("Varint overflows 64 bits", start);
    }
  }

  size_t remaining() const { return doc_.size() - pos_; }

  std::string_view take(uint64_t len, const char* what) {
    // Comparing with what is left, instead of adding len to pos_, keeps a huge length from
    // wrapping round.
    if (len > remaining()) fail(fmt::format("{} of {} bytes is longer than the rest of the input", what, len), pos_);
    std::string_view s = doc_.substr(pos_, len);
    pos_ += len;
    return s;
  }

  void charge(size_t w) {
    // Tested before the subtraction, as budget_ is unsigned and would wrap to a huge value.
    if (w > budget_) fail("Decoded data would be too large", pos_);
    budget_ -= w;
  }

  void read_header() {
    if (doc_.size() < 5) fail("Input too short for a Sereal header", 0);
    const std::string_view magic = doc_.substr(0, 4);
    pos_ = 4;
    const uint8_t vt = next_byte();
    // The low four bits hold the version and the high four the compression type: 0x03 is version 3
    // uncompressed, 0x33 is version 3 with zlib.
    version_ = vt & 0x0f;
    const int type = vt >> 4;
    // Must come before the version check: in a header widened to UTF-8 the fifth byte is the
    // letter l, 0x6C, which would be reported as version 12.
    if (magic == kMagicUtf8.substr(0, 4) || doc_.substr(0, 5) == kMagicUtf8)
      fail("Document header was UTF-8 encoded", 0);
    if (version_ < 1 || version_ > 5) fail(fmt::format("Unsupported protocol version {}", version_), 4);
    if ((version_ >= 3 && magic != kMagicV3) || (version_ < 3 && magic != kMagicV1))
      fail("Bad Sereal header: not a Sereal document", 0);
    if (type == 1 || type == 2) {
      if (opt_.refuse_snappy) fail("Snappy-compressed documents are refused", 4);
      fail("Snappy-compressed documents are not supported", 4);
    }
    if (type == 3 && version_ < 3) fail("Zlib compression needs protocol version 3 or later", 4);
    if (type != 0 && type != 3) fail(fmt::format("Compressed documents (type {}) are not supported", type), 4);
    const uint64_t suffix = varint();
    take(suffix, "Header suffix");
    // This is at least 6, five header bytes and one or more for the suffix length, so body_ - 1 in
    // resolve cannot wrap.
    body_ = pos_;
    if (type == 3) inflate_body();
  }

  // <uncompressed length> <compressed length> <zlib blob>: the document
  // goes on as the header followed by the inflated body.
  void inflate_body() {
    const size_t at = pos_;
    const uint64_t plain_len = varint();
    const uint64_t packed_len = varint();
    const std::string_view packed = take(packed_len, "Compressed body");
    if (pos_ != doc_.size()) fail("Trailing bytes after the compressed body", pos_);
    // Checked before the resize, so that a stated length beyond the budget is refused without
    // allocating for it.
    if (plain_len > budget_) fail("Decoded data would be too large", at);
    // Keeping the header in front leaves body_, and with it the offsets, valid for the inflated
    // document. packed still views the old input, which this buffer does not touch.
    storage_.assign(doc_.substr(0, body_));
    storage_.resize(body_ + plain_len);
    uLongf out_len = static_cast<uLongf>(plain_len);
    const int rc = ::uncompress(reinterpret_cast<Bytef*>(storage_.data() + body_), &out_len,
                                reinterpret_cast<const Bytef*>(packed.data()), static_cast<uLong>(packed.size()));
    if (rc != Z_OK || out_len != plain_len) fail("Corrupt or mislabelled zlib-compressed body", at);
    doc_ = storage_;
    pos_ = body_;
  }

  // Body index of the tag that an offset varint names.
  size_t resolve(uint64_t offset, size_t at) {
    // Version 1 counts from the document start, later ones from 1 at the body.
    const uint64_t base = version_ == 1 ? 0 : body_ - 1;
    const uint64_t target = base + offset;
    // A target must lie in the body and before the tag that names it. In version 3 with body_ = 6,
    // offset 1 names index 6, the first body byte. A sum that wraps falls below base, hence below
    // body_, and is refused too.
    if (offset == 0 || target < body_ || target >= at) fail("Offset does not name an earlier item", at);
    return static_cast<size_t>(target);
  }

  void enter(int& depth, size_t at) {
    // depth is the calling item_body's own by-value parameter, so the increase reaches the items
    // inside and is gone on return; nothing has to count down.
    if (++depth > opt_.max_recursion_depth)
      fail(fmt::format("Reached recursion limit ({}) during deserialization", opt_.max_recursion_depth), at);
  }

  std::string utf8_string(std::string_view s, size_t at) {
    if (opt_.validate_utf8 && !Zembra::UTF8::is_valid(s)) fail("Invalid UTF-8 in a STR_UTF8 string", at);
    return std::string(s);
  }

  Value array(uint64_t count, int depth, size_t at) {
    // Each item takes at least one byte, so a larger count cannot be met and is refused before
    // anything is reserved.
    if (count > remaining()) fail(fmt::format("Array count {} is larger than the rest of the input", count), at);
    Value::Array a;
    // Nested arrays could each claim the rest of the input: reserve little
    // up front and let the items that really come grow it.
    a.reserve(std::min<uint64_t>(count, kMaxReserve));
    for (uint64_t i = 0; i < count; ++i) a.push_back(item(depth, Ctx::Value));
    return Value(std::move(a));
  }

  Value hash(uint64_t count, int depth, size_t at) {
    // A pair takes at least two bytes, one for the key and one for the value.
    if (count > remaining() / 2) fail(fmt::format("Hash count {} is larger than the rest of the input", count), at);
    Value::Object o;
    for (uint64_t i = 0; i < count; ++i) {
      std::string k = key();
      Value v = item(depth, Ctx::Value);
      // A repeated key keeps its last value.
      o.insert_or_assign(std::move(k), std::move(v));
    }
    return Value(std::move(o));
  }

  std::string key() {
    const size_t at = pos_;
    const uint8_t tag = next_byte() & 0x7f;
    if (tag >= SHORT_BINARY_0) return std::string(take(tag - SHORT_BINARY_0, "Hash key"));
    if (tag == BINARY) return std::string(take(varint(), "Hash key"));
    if (tag == STR_UTF8) return utf8_string(take(varint(), "Hash key"), at);
    if (tag == COPY) {
      const size_t target = resolve(varint(), at);
      const size_t back = pos_;
      pos_ = target;
      const uint8_t t = next_byte() & 0x7f;
      // Only a string itself may be the target, so the second call of key cannot meet another COPY
      // and the recursion ends after one step.
      if (!(t >= SHORT_BINARY_0 || t == BINARY || t == STR_UTF8)) fail("Hash key COPY does not name a string", at);
      pos_ = target;
      std::string k = key();
      pos_ = back;
      return k;
    }
    fail(fmt::format("Unexpected tag 0x{:02x} for a hash key", tag), at);
  }

  // One item at pos_; `depth` counts the containers around it.
  Value item(int depth, Ctx ctx) {
    while (pos_ < doc_.size() && (byte_at(pos_) & 0x7f) == PAD) ++pos_;  // padding before the item
    // Taken after the padding, because offsets name the tag itself and tracked_ is keyed by that
    // position.
    const size_t at = pos_;
    const uint8_t raw = next_byte();
    const uint8_t tag = raw & 0x7f;
    Value v = item_body(tag, depth, ctx, at);
    // Stored only once the item is complete, so a reference from inside a container to that
    // container finds no entry and shared refuses it as cyclic. The entry is a second copy of the
    // value, hence the charge for its whole weight.
    if (raw & TRACK_BIT) {
      charge(weight(v));
      tracked_.insert_or_assign(at, v);
    }
    return v;
  }

  Value shared(size_t target, size_t at) {
    auto it = tracked_.find(target);
    if (it == tracked_.end()) fail("Reference to an item that is not tracked or not complete (cyclic data)", at);
    // Each use returns another full copy, so the whole weight is charged every time.
    charge(weight(it->second));
    return it->second;
  }

  Value item_body(uint8_t tag, int depth, Ctx ctx, size_t at) {
    charge(kItemCharge);
    // The range tests settle the tags that carry a number in themselves and leave the rest to the
    // switch. 0x05 is 5, 0x1F is -1, 0x63 starts a 3-byte string, 0x52 a hash of 2 pairs and 0x42
    // an array of 2 items.
    if (tag < NEG_16) return Value(static_cast<int>(tag));
    if (tag < VARINT) return Value(static_cast<int>(tag) - 32);
    if (tag >= SHORT_BINARY_0) return Value(std::string(take(tag - SHORT_BINARY_0, "String")));
    if (tag >= HASHREF_0) {
      enter(depth, at);
      return hash(tag - HASHREF_0, depth, at);
    }
    if (tag >= ARRAYREF_0) {
      enter(depth, at);
      return array(tag - ARRAYREF_0, depth, at);
    }
    switch (tag) {
      case VARINT: return Value(static_cast<unsigned long long>(varint()));
      case ZIGZAG: {
        const uint64_t u = varint();
        // Undoes zigzag in unsigned arithmetic: 33 >> 1 is 16, and the low bit 1 turns into all
        // ones, which flips 16 to -17.
        return Value(static_cast<long long>((u >> 1) ^ (~(u & 1) + 1)));
      }
      case FLOAT: {
        float f;
        std::memcpy(&f, take(4, "Float").data(), 4);
        return Value(static_cast<double>(f));
      }
      case DOUBLE: {
        double d;
        std::memcpy(&d, take(8, "Double").data(), 8);
        return Value(d);
      }
      case UNDEF:
      case CANONICAL_UNDEF: return Value();
      case TRUE_TAG:
      case YES: return Value(true);
      case FALSE_TAG:
      case NO: return Value(false);
      case BINARY: {
        const uint64_t len = varint();
        std::string s(take(len, "String"));
        charge(s.size());
        return Value(std::move(s));
      }
      case STR_UTF8: {
        const uint64_t len = varint();
        std::string s = utf8_string(take(len, "String"), at);
        charge(s.size());
        return Value(std::move(s), true);
      }
      case ARRAY:
        enter(depth, at);
        return array(varint(), depth, at);
      case HASH:
        enter(depth, at);
        return hash(varint(), depth, at);
      case REFN: {
        // A reference decodes as what it points to; it nests only when it
        // points at something other than a container.
        if (pos_ < doc_.size()) {
          const uint8_t next = byte_at(pos_) & 0x7f;
          // Without this a run of REFN tags would recurse once per byte with no limit.
          if (next != ARRAY && next != HASH) enter(depth, at);
        }
        return item(depth, ctx);
      }
      case WEAKEN:
        enter(depth, at);
        return item(depth, ctx);
      case REFP:
      case ALIAS: return shared(resolve(varint(), at), at);
      case COPY: {
        if (ctx == Ctx::Copy) fail("COPY of an item that holds a COPY", at);
        const size_t target = resolve(varint(), at);
        // Reading resumes here, just behind the offset, once the earlier bytes have been decoded
        // again; the items in them are charged again too.
        const size_t back = pos_;
        pos_ = target;
        enter(depth, at);
        Value v = item(depth, Ctx::Copy);
        pos_ = back;
        return v;
      }
      case OBJECT:
      case OBJECTV:
      case OBJECT_FREEZE:
      case OBJECTV_FREEZE: {
        if (opt_.refuse_objects) fail("Encountered object in input, but the 'refuse_objects' option is in effect", at);
        if (tag == OBJECT_FREEZE || tag == OBJECTV_FREEZE || !opt_.no_bless_objects)
          fail("Objects cannot be decoded into plain data", at);
        // The class name is dropped but has to be read past to reach the data. The other form
        // holds the offset of an earlier name, which is only checked.
        if (tag == OBJECT) key();  // the class name
        else resolve(varint(), at);
        enter(depth, at);
        return item(depth, ctx);
      }
      case REGEXP: fail("Regular expressions are not supported", at);
      case LONG_DOUBLE:
      case FLOAT_128: fail("Extended-precision floats are not supported", at);
      default: fail(fmt::format("Unsupported tag 0x{:02x}", tag), at);
    }
  }

  const DecoderOptions& opt_;
  // Views the caller's text, or storage_ after inflating, so a copied Parser would point into the
  // buffer of the first one.
  std::string_view doc_;
  size_t pos_ = 0;
  size_t body_ = 0;
  int version_ = 0;
  size_t budget_;
  std::unordered_map<size_t, Value> tracked_;
  std::string storage_;  // header and inflated body of a compressed document
};

}  // namespace

Decoder Decoder::create() {
  DecoderOptions o;
  o.refuse_snappy = true;
  o.validate_utf8 = true;
  o.no_bless_objects = true;
  o.refuse_objects = true;
  o.max_recursion_depth = 100;
  return Decoder(o);
}

// A new Parser for each call keeps the state of a run out of the decoder; it borrows options_ and
// document only until run returns.
Value Decoder::decode(std::string_view document) const { return Parser(options_, document).run(); }

std::string Encoder::encode(const Value& data) const {
  std::string out(kMagicV3);
  // The high four bits stay 0, which marks the body as uncompressed. A null value makes a document
  // of seven bytes: four of magic, 0x03, 0x00 and the tag 0x25.
  out += static_cast<char>(kEncoderVersion);
  out += '\0';  // no header suffix
  put_value(out, data);
  return out;
}

std::string encode(const Value& data) { return Encoder().encode(data); }
Value decode(std::string_view document) { return Decoder::create().decode(document); }

}  // namespace Zembra::Sereal
