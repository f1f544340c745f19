// Zembra::Data::Value: one decoded datum of JSON or Sereal data.
//
// A value is null, a boolean, an integer (signed 64-bit, or unsigned 64-bit
// for the values above INT64_MAX), a double, a string, an array or an
// object.  Strings are byte strings: whatever bytes went in come out, valid
// UTF-8 or not.  A string may carry a "utf8" mark (Sereal's STR_UTF8, or a
// caller that knows its text is characters); the mark only picks the Sereal
// string tag on output and takes no part in comparison.
//
// Objects map byte-string keys to values and keep their keys sorted
// bytewise (unsigned byte order), so iteration and every encoder see one
// stable order.
//
// Two helpers for the callers that treat a value as a flag or a text:
// `to_text()` gives a scalar's text form ("" for null and false, "1" for
// true, integers in decimal, doubles with up to 15 significant digits) and
// `truthy()` is false exactly for null, false, the integer 0, the double 0.0,
// the empty string and the string "0".
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace Zembra::Data {

class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value, std::less<>>;

  enum class Type { Null, Bool, Int, UInt, Double, String, Array, Object };

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<int64_t>(i)) {}
  Value(long i) : v_(static_cast<int64_t>(i)) {}
  Value(long long i) : v_(static_cast<int64_t>(i)) {}
  Value(unsigned u) : v_(static_cast<int64_t>(u)) {}
  Value(unsigned long u) { set_unsigned(u); }
  Value(unsigned long long u) { set_unsigned(u); }
  Value(double d) : v_(d) {}
  Value(std::string s, bool utf8 = false) : v_(std::move(s)), utf8_(utf8) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  static Value array(std::initializer_list<Value> items = {}) { return Value(Array(items)); }
  static Value object() { return Value(Object{}); }
  static Value object(std::initializer_list<std::pair<const std::string, Value>> items) {
    return Value(Object(items));
  }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::Null; }
  bool is_bool() const { return type() == Type::Bool; }
  // Int or UInt.
  bool is_integer() const { return type() == Type::Int || type() == Type::UInt; }
  bool is_double() const { return type() == Type::Double; }
  bool is_number() const { return is_integer() || is_double(); }
  bool is_string() const { return type() == Type::String; }
  bool is_array() const { return type() == Type::Array; }
  bool is_object() const { return type() == Type::Object; }
  // A scalar is anything but an array or an object.
  bool is_scalar() const { return !is_array() && !is_object(); }

  // Typed access; the wrong type throws std::logic_error.
  bool as_bool() const;
  int64_t as_int() const;    // Int; UInt above INT64_MAX throws
  uint64_t as_uint() const;  // UInt, or an Int that is not negative
  double as_double() const;  // any number
  const std::string& as_string() const;
  std::string& as_string();
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  // The "utf8" mark of a string (false for every other type).
  bool utf8() const { return is_string() && utf8_; }
  void set_utf8(bool on) { utf8_ = on; }

  // Object helpers.  `operator[]` turns a null into an empty object first;
  // `find` answers nullptr when the key is absent or this is no object.
  Value& operator[](std::string_view key);
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // The value of `key` as text (to_text), or `fallback` when absent.
  std::string get_text(std::string_view key, std::string_view fallback = "") const;
  bool erase(std::string_view key);

  // Array helpers.  `push_back` turns a null into an empty array first.
  Value& operator[](size_t index);
  const Value& operator[](size_t index) const;
  void push_back(Value v);

  // Elements of an array or entries of an object; 0 for scalars.
  size_t size() const;
  bool empty() const { return size() == 0; }

  // The text form of a scalar: "" for null and false, "1" for true,
  // integers in decimal, doubles as printf's "%.15g" (with "Inf", "-Inf"
  // and "NaN"), strings unchanged.  Arrays and objects give the fixed
  // words "ARRAY" and "HASH".
  std::string to_text() const;
  // False for null, false, the integer 0, the double 0.0, "" and "0"; true
  // for everything else ("0.0" and " 0" among them), arrays and objects
  // included.
  bool truthy() const;

  // Deep equality.  Int and UInt of the same number are equal; a double is
  // never equal to an integer; the utf8 mark is ignored.
  friend bool operator==(const Value& a, const Value& b);

 private:
  void set_unsigned(uint64_t u);

  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Array, Object> v_;
  bool utf8_ = false;
};

// The name of a type ("null", "boolean", "integer", ...), for messages.
std::string_view type_name(Value::Type t);

}  // namespace Zembra::Data
