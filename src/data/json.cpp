/*
 * Turns Value trees into JSON text and parses JSON text back into them. Encoding walks the tree
 * recursively and appends to one string; the compact, pretty and slash-escaping forms share that
 * walk. Decoding works on a private copy of the text: comments are blanked if asked, unicode
 * escapes replaced and NUL bytes refused, then RapidJSON parses the copy in place and sends events
 * to a handler that assembles the tree on an explicit stack. The copy must outlive the parse,
 * since pending keys are views into it. A failed parse throws a JSONParseError carrying the
 * caller's unaltered text.
 */
#include "data/json.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <cmath>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <rapidjson/error/en.h>
#include <rapidjson/internal/dtoa.h>
#include <rapidjson/internal/itoa.h>
#include <rapidjson/reader.h>

#include "data/json_unicode.h"
#include "errors/exception.h"

namespace Zembra::JSON {

namespace {

// ---------------------------------------------------------------- encoding

// Bytes that need an escape inside a JSON string: control characters, '"'
// and '\'.  Every other byte, 0x7F and above included, goes out unchanged.
struct EscapeTable {
  bool needs[256] = {};
  constexpr EscapeTable() {
    for (int c = 0; c < 0x20; ++c) needs[c] = true;
    needs[static_cast<unsigned char>('"')] = true;
    needs[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr EscapeTable kEscape;

constexpr int kPrettyIndent = 3;

// Holds the output by reference and only appends, so nested values write straight into the final
// text; the string must outlive the encoder.
class Encoder {
 public:
  Encoder(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  void value(const Value& v, int level) {
    switch (v.type()) {
      case Value::Type::Null: out_ += "null"; break;
      case Value::Type::Bool: out_ += v.as_bool() ? "true" : "false"; break;
      case Value::Type::Int: {
        // The longest 64-bit integers take 20 characters (-9223372036854775808), so 24 are enough.
        // The conversion writes no terminator and returns the end of the digits, hence the append
        // of a pointer range.
        char buf[24];
        out_.append(buf, rapidjson::internal::i64toa(v.as_int(), buf));
        break;
      }
      case Value::Type::UInt: {
        char buf[24];
        out_.append(buf, rapidjson::internal::u64toa(v.as_uint(), buf));
        break;
      }
      case Value::Type::Double: {
        const double d = v.as_double();
        if (!std::isfinite(d)) {
          out_ += "null";
        } else {
          char buf[40];
          // dtoa writes 1.0 as "1.0", not "1", so the decoder, which looks for a point or an
          // exponent, makes it a double again.
          out_.append(buf, rapidjson::internal::dtoa(d, buf));
        }
        break;
      }
      case Value::Type::String: string(v.as_string()); break;
      case Value::Type::Array: {
        const auto& a = v.as_array();
        // An empty array stays "[]" in pretty output too; the general path would put a line break
        // between the brackets.
        if (a.empty()) {
          out_ += "[]";
          break;
        }
        out_ += '[';
        bool first = true;
        for (const auto& e : a) {
          if (!first) out_ += ',';
          first = false;
          newline(level + 1);
          value(e, level + 1);
        }
        newline(level);
        out_ += ']';
        break;
      }
      case Value::Type::Object: {
        const auto& o = v.as_object();
        if (o.empty()) {
          out_ += "{}";
          break;
        }
        out_ += '{';
        bool first = true;
        for (const auto& [k, e] : o) {
          if (!first) out_ += ',';
          first = false;
          newline(level + 1);
          string(k);
          out_ += pretty_ ? " : " : ":";
          value(e, level + 1);
        }
        newline(level);
        out_ += '}';
        break;
      }
    }
  }

 private:
  // Does nothing in compact output, so callers need no test of their own; in pretty output level 2
  // starts the new line with 6 spaces.
  void newline(int level) {
    if (!pretty_) return;
    out_ += '\n';
    out_.append(static_cast<size_t>(level * kPrettyIndent), ' ');
  }

  void string(const std::string& s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out_ += '"';
    const char* p = s.data();
    const size_t n = s.size();
    // Start of the bytes not yet copied. Plain stretches go out whole: for a"b, the a is appended
    // when the quote is met at i = 1, run becomes 2, and the append after the loop adds the b.
    size_t run = 0;
    for (size_t i = 0; i < n; ++i) {
      // Without the cast, bytes from 0x80 up would be negative indexes into the table where char
      // is signed.
      const auto c = static_cast<unsigned char>(p[i]);
      if (!kEscape.needs[c]) continue;
      out_.append(p + run, i - run);
      run = i + 1;
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        default:
          out_ += "\\u00";
          out_ += kHex[c >> 4];
          out_ += kHex[c & 15];
      }
    }
    out_.append(p + run, n - run);
    out_ += '"';
  }

  std::string& out_;
  bool pretty_;
};

// ---------------------------------------------------------------- decoding

class Builder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Builder> {
 public:
  bool Null() { return add(Value()); }
  bool Bool(bool b) { return add(Value(b)); }
  bool Int(int i) { return add(Value(i)); }
  bool Uint(unsigned u) { return add(Value(u)); }
  bool Int64(int64_t i) { return add(Value(static_cast<long long>(i))); }
  bool Uint64(uint64_t u) { return add(Value(static_cast<unsigned long long>(u))); }
  bool Double(double d) { return add(Value(d)); }
  // Numbers come as their text (the reader checks the grammar) and are
  // converted here: exact, and without the reader's own full-precision
  // conversion, which misbehaves on extreme exponents.
  bool RawNumber(const char* s, rapidjson::SizeType len, bool) {
    const char* end = s + len;
    // Only a text without point or exponent can become an integer: 5 does, while 5.0 and 5e0
    // become doubles.
    if (std::find_if(s, end, [](char c) { return c == '.' || c == 'e' || c == 'E'; }) == end) {
      if (*s == '-') {
        int64_t i;
        auto r = std::from_chars(s, end, i);
        if (r.ec == std::errc() && r.ptr == end) return add(Value(static_cast<long long>(i)));
      } else {
        // The unsigned range keeps 18446744073709551615 exact; one more overflows it and falls
        // through to the double conversion.
        uint64_t u;
        auto r = std::from_chars(s, end, u);
        if (r.ec == std::errc() && r.ptr == end) return add(Value(static_cast<unsigned long long>(u)));
      }
      // Beyond 64 bits: a double, as other JSON libraries make it.
    }
    double d = 0;
    auto r = std::from_chars(s, end, d);
    // from_chars reports the same error for too large and too small. strtod separates them: 1e999
    // becomes infinity and is refused below, 1e-400 becomes 0 and is kept. The temporary string
    // supplies the terminator strtod needs.
    if (r.ec == std::errc::result_out_of_range) d = std::strtod(std::string(s, len).c_str(), nullptr);
    else if (r.ec != std::errc() || r.ptr != end) d = std::numeric_limits<double>::quiet_NaN();
    if (!std::isfinite(d)) {
      bad_number_ = true;
      return false;
    }
    return add(Value(d));
  }
  bool String(const char* s, rapidjson::SizeType len, bool) { return add(Value(std::string(s, len))); }
  // Keys and strings point into the in-situ buffer, which outlives the parse.
  bool Key(const char* s, rapidjson::SizeType len, bool) {
    // The key waits in its object's frame until the value is complete. In {"a":[1]} the array gets
    // a frame of its own, and "a" is still here when close() attaches the array.
    stack_.back().key = std::string_view(s, len);
    return true;
  }
  bool StartObject() { return open(false); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(true); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  bool too_deep() const { return too_deep_; }
  bool bad_number() const { return bad_number_; }
  Value take() { return std::move(root_); }

 private:
  struct Frame {
    Value container;
    std::string_view key;
  };

  bool add(Value v) {
    // With no open container the value is the whole document: a lone scalar, or the outermost
    // container just closed.
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (f.container.is_array()) {
      f.container.as_array().push_back(std::move(v));
    } else {
      auto& o = f.container.as_object();
      // Sorted input (our own canonical output) appends at the end in O(1);
      // of equal keys the last one wins.
      o.insert_or_assign(o.end(), std::string(f.key), std::move(v));
    }
    return true;
  }

  bool open(bool array) {
    // Tested before the push, so 512 open containers are accepted and the 513th is refused.
    if (static_cast<int>(stack_.size()) >= MAX_DEPTH) {
      too_deep_ = true;
      return false;
    }
    stack_.emplace_back();
    if (array) stack_.back().container = Value::Array{};
    else stack_.back().container = Value::Object{};
    return true;
  }

  bool close() {
    // The frame must be popped before add(), which attaches to the top of the stack; otherwise the
    // container would be added to its own emptied frame.
    Value v = std::move(stack_.back().container);
    stack_.pop_back();
    return add(std::move(v));
  }

  std::vector<Frame> stack_;
  Value root_;
  bool too_deep_ = false;
  bool bad_number_ = false;
};

[[noreturn]] void throw_json_error(std::string error, std::string_view path, std::string_view text) {
  Zembra::ExceptionParams params{{"error", std::move(error)}, {"data", std::string(text)}};
  // A source without a name leaves "path" out of the parameters instead of setting it to an empty
  // text.
  if (!path.empty()) params["path"] = std::string(path);
  throw Zembra::Exception::create("JSONParseError", std::move(params));
}

// Blanks out "#" comments (to the end of the line) outside strings.
void blank_hash_comments(std::string& s) {
  // Each comment byte becomes one space and the line break stays, so blanking shifts no offset.
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      // Skips the escaped byte, so the inner quote in "a\"#b" does not end the string and the #
      // stays data.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '#') {
      while (i < s.size() && s[i] != '\n') s[i++] = ' ';
    }
  }
}

Value decode(std::string_view text, std::string_view path, bool relaxed) {
  // strtod may set errno even for a number that is accepted, such as 1e-400; a successful decode
  // puts the caller's value back.
  const int saved_errno = errno;
  // The steps below write into the buffer and the in-situ reader needs a terminator, which a
  // string_view does not promise.
  std::string buf(text);
  if (relaxed) blank_hash_comments(buf);
  Unicode::replace_unicode_escapes_with_utf8(buf);
  // A NUL byte is never valid JSON, and the reader would take it for the end.
  if (const void* nul = std::memchr(buf.data(), '\0', buf.size())) {
    throw_json_error(fmt::format("Invalid NUL byte at offset {}.", static_cast<const char*>(nul) - buf.data()),
                     path, text);
  }
  Builder builder;
  rapidjson::Reader reader;
  rapidjson::InsituStringStream in(buf.data());
  // The recursive parser nests no deeper than MAX_DEPTH: the builder stops
  // it there.
  constexpr unsigned kStrict = rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag;
  rapidjson::ParseResult r = relaxed ? reader.Parse<kStrict | rapidjson::kParseTrailingCommasFlag>(in, builder)
                                     : reader.Parse<kStrict>(in, builder);
  if (!r) {
    // The builder's flags come first: when a handler returns false, the reader itself reports only
    // a general termination error.
    std::string error =
        builder.too_deep()     ? fmt::format("Nesting deeper than {} levels at offset {}.", MAX_DEPTH, r.Offset())
        : builder.bad_number() ? fmt::format("Number out of range at offset {}.", r.Offset())
                               : fmt::format("{} at offset {}.", rapidjson::GetParseError_En(r.Code()), r.Offset());
    throw_json_error(std::move(error), path, text);
  }
  errno = saved_errno;
  return builder.take();
}


}  // namespace

// ------------------------------------------------------------- interfaces

std::string _encode(const Value& data, bool pretty, bool /*canonical: keys are always sorted*/) {
  std::string out;
  Encoder(out, pretty).value(data, 0);
  if (pretty) out += '\n';
  return out;
}

std::string Dump(const Value& data) { return _encode(data, false, false); }
std::string canonical_dump(const Value& data) { return _encode(data, false, true); }
std::string pretty_dump(const Value& data) { return _encode(data, true, false); }
std::string pretty_canonical_dump(const Value& data) { return _encode(data, true, true); }

std::string SafeDump(const Value& data) {
  std::string s = Dump(data);
  // In encoded text a slash occurs only inside strings and keys, where \/ is a valid escape, so
  // replacing it in the finished text does not change what is decoded: "a/b" becomes "a\/b" and
  // reads back as a/b.
  if (s.find('/') == std::string::npos) return s;
  std::string out;
  out.reserve(s.size() + 16);
  for (char c : s) {
    if (c == '/') out += kSafeSlash;
    else out += c;
  }
  return out;
}

Value load_text(std::string_view text, std::string_view path, bool relaxed) { return decode(text, path, relaxed); }
Value Load(std::string_view text, std::string_view path) { return decode(text, path, false); }
Value LoadRelaxed(std::string_view text, std::string_view path) { return decode(text, path, true); }
Value LoadNoSetUTF8(std::string_view text, std::string_view path) { return decode(text, path, false); }
Value LoadNoSetUTF8Relaxed(std::string_view text, std::string_view path) { return decode(text, path, true); }

// Looks at one character and parses nothing, so true does not promise valid JSON: "[x" passes.
bool looks_like_json(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && _is_blank(text[i])) ++i;
  if (i >= text.size()) return false;
  const char c = text[i];
  return c == '[' || c == '{' || c == '"' || (c >= '0' && c <= '9');
}

Value to_bool(const Value& v) {
  if (v.is_string()) {
    const auto& s = v.as_string();
    // The comparison is exact: "False", "0.0" and " " all count as true.
    return Value(!(s.empty() || s == "0" || s == kFalseWord));
  }
  return Value(v.truthy());
}

}  // namespace Zembra::JSON

namespace Zembra::Data {

std::ostream& operator<<(std::ostream& os, const Value& v) { return os << Zembra::JSON::Dump(v); }

}  // namespace Zembra::Data
