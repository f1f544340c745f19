/*
 * Implements a value held in one variant, whose active alternative is its type. The typed
 * accessors test that alternative and throw through one shared helper on a mismatch; the
 * subscripts and push_back go through them, the key subscript and push_back after turning a null
 * into a container. Numbers rest on one rule: an unsigned alternative only ever holds values above
 * INT64_MAX, and as_uint, truthy and equality depend on it.
 */
#include "base/value.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

namespace Zembra::Data {

namespace {

// Being noreturn lets the accessors end in this call without a return statement after it.
[[noreturn]] void wrong_type(Value::Type have, std::string_view want) {
  throw std::logic_error(fmt::format("Zembra::Data::Value: a {} is not a {}", type_name(have), want));
}

// A double as "%.15g", with "Inf", "-Inf" and "NaN" for the values that
// have no digits.
std::string double_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-Inf" : "Inf";
  // Fifteen digits hide rounding noise, so 0.1 + 0.2 prints as 0.3; in exchange, two different
  // doubles can give the same text.
  return fmt::format("{:.15g}", d);
}

}  // namespace

std::string_view type_name(Value::Type t) {
  switch (t) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return "boolean";
    case Value::Type::Int:
    case Value::Type::UInt: return "integer";
    case Value::Type::Double: return "double";
    case Value::Type::String: return "string";
    case Value::Type::Array: return "array";
    case Value::Type::Object: return "object";
  }
  return "value";
}

// Keeps the signed and unsigned ranges apart: 5 is stored as signed, and 9223372036854775808 is
// the first number stored as unsigned.
void Value::set_unsigned(uint64_t u) {
  if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    v_ = static_cast<int64_t>(u);
  else
    v_ = u;
}

bool Value::as_bool() const {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  wrong_type(type(), "boolean");
}

int64_t Value::as_int() const {
  // An unsigned alternative is too large for int64_t, so it is refused below rather than
  // converted.
  if (auto* i = std::get_if<int64_t>(&v_)) return *i;
  wrong_type(type(), "signed integer");
}

uint64_t Value::as_uint() const {
  if (auto* u = std::get_if<uint64_t>(&v_)) return *u;
  // Small unsigned numbers are stored as signed, so this branch is needed to read them back: 7 is
  // returned, while -1 goes on to the throw.
  if (auto* i = std::get_if<int64_t>(&v_); i && *i >= 0) return static_cast<uint64_t>(*i);
  wrong_type(type(), "unsigned integer");
}

double Value::as_double() const {
  switch (type()) {
    // Integers beyond 2^53 in magnitude may be rounded here, as a double has 53 bits of precision.
    case Type::Int: return static_cast<double>(std::get<int64_t>(v_));
    case Type::UInt: return static_cast<double>(std::get<uint64_t>(v_));
    case Type::Double: return std::get<double>(v_);
    default: wrong_type(type(), "number");
  }
}

const std::string& Value::as_string() const {
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  wrong_type(type(), "string");
}
std::string& Value::as_string() {
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  wrong_type(type(), "string");
}
const Value::Array& Value::as_array() const {
  if (auto* a = std::get_if<Array>(&v_)) return *a;
  wrong_type(type(), "array");
}
Value::Array& Value::as_array() {
  if (auto* a = std::get_if<Array>(&v_)) return *a;
  wrong_type(type(), "array");
}
const Value::Object& Value::as_object() const {
  if (auto* o = std::get_if<Object>(&v_)) return *o;
  wrong_type(type(), "object");
}
Value::Object& Value::as_object() {
  if (auto* o = std::get_if<Object>(&v_)) return *o;
  wrong_type(type(), "object");
}

Value& Value::operator[](std::string_view key) {
  // Only a null is converted; any other type that is not an object throws in as_object and keeps
  // its content.
  if (is_null()) v_ = Object{};
  Object& o = as_object();
  auto it = o.find(key);
  // A missing key is inserted with a null value, so even reading through this operator grows the
  // object; find leaves it unchanged. The key is copied into a string only for the insertion.
  if (it == o.end()) it = o.emplace(std::string(key), Value()).first;
  return it->second;
}

const Value* Value::find(std::string_view key) const {
  auto* o = std::get_if<Object>(&v_);
  if (!o) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

Value* Value::find(std::string_view key) {
  // Casting the const away is sound because this overload is called on a non-const object.
  return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}

std::string Value::get_text(std::string_view key, std::string_view fallback) const {
  const Value* v = find(key);
  // The fallback is for an absent key only; a key that is present with a null value gives an empty
  // text.
  return v ? v->to_text() : std::string(fallback);
}

bool Value::erase(std::string_view key) {
  auto* o = std::get_if<Object>(&v_);
  if (!o) return false;
  auto it = o->find(key);
  if (it == o->end()) return false;
  o->erase(it);
  return true;
}

// at() throws std::out_of_range for an index past the end; unlike the key form, this one never
// adds an element or converts a null.
Value& Value::operator[](size_t index) { return as_array().at(index); }
const Value& Value::operator[](size_t index) const { return as_array().at(index); }

void Value::push_back(Value v) {
  if (is_null()) v_ = Array{};
  as_array().push_back(std::move(v));
}

size_t Value::size() const {
  if (auto* a = std::get_if<Array>(&v_)) return a->size();
  if (auto* o = std::get_if<Object>(&v_)) return o->size();
  return 0;
}

std::string Value::to_text() const {
  switch (type()) {
    case Type::Null: return "";
    case Type::Bool: return std::get<bool>(v_) ? "1" : "";
    case Type::Int: return std::to_string(std::get<int64_t>(v_));
    case Type::UInt: return std::to_string(std::get<uint64_t>(v_));
    case Type::Double: return double_text(std::get<double>(v_));
    case Type::String: return std::get<std::string>(v_);
    case Type::Array: return "ARRAY";
    case Type::Object: return "HASH";
  }
  return "";
}

bool Value::truthy() const {
  switch (type()) {
    case Type::Null: return false;
    case Type::Bool: return std::get<bool>(v_);
    case Type::Int: return std::get<int64_t>(v_) != 0;
    // Zero is always stored as signed, so an unsigned alternative cannot be zero.
    case Type::UInt: return true;
    // NaN compares unequal to 0.0 and so counts as true, while -0.0 counts as false.
    case Type::Double: return std::get<double>(v_) != 0.0;
    case Type::String: {
      const auto& s = std::get<std::string>(v_);
      return !(s.empty() || s == "0");
    }
    case Type::Array:
    case Type::Object: return true;
  }
  return false;
}

// The variant comparison checks the alternative first and then the content, coming back here for
// nested elements. A value that holds NaN is therefore not equal even to itself.
bool operator==(const Value& a, const Value& b) {
  // Int/UInt hold disjoint ranges (see set_unsigned), so equal numbers
  // always share a type.
  return a.v_ == b.v_;
}

}  // namespace Zembra::Data
