/*
 * Checks how a dynamically typed value is built, turned into text, tested for truth and compared,
 * and when its typed accessors throw. The tests share no state, so their order does not matter.
 */
#include "base/value.h"

#include <gtest/gtest.h>

#include <limits>

// Failure messages show values as JSON.
#include "data/json.h"

using Zembra::Data::Value;

TEST(DataValue, TypesAndTextForms) {
  struct Case {
    Value v;
    Value::Type type;
    std::string text;
    // Scalars with the text "" or "0" are false, while "00" is true. The two containers are true
    // even when empty.
    bool truthy;
  } cases[] = {
      {Value(), Value::Type::Null, "", false},
      {Value(true), Value::Type::Bool, "1", true},
      {Value(false), Value::Type::Bool, "", false},
      {Value(0), Value::Type::Int, "0", false},
      {Value(-42), Value::Type::Int, "-42", true},
      {Value(std::numeric_limits<uint64_t>::max()), Value::Type::UInt, "18446744073709551615", true},
      {Value(0.0), Value::Type::Double, "0", false},
      {Value(2.5), Value::Type::Double, "2.5", true},
      {Value("0"), Value::Type::String, "0", false},
      {Value("00"), Value::Type::String, "00", true},
      {Value(""), Value::Type::String, "", false},
      {Value::array(), Value::Type::Array, "ARRAY", true},
      {Value::object(), Value::Type::Object, "HASH", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.type(), c.type) << c.text;
    EXPECT_EQ(c.v.to_text(), c.text);
    EXPECT_EQ(c.v.truthy(), c.truthy) << c.text;
  }
}

TEST(DataValue, UnsignedInRangeIsPlainInt) {
  EXPECT_EQ(Value(uint64_t{5}).type(), Value::Type::Int);
  EXPECT_EQ(Value(uint64_t{5}), Value(5));
  // The maximum has no signed counterpart and -1 no unsigned one, so the accessors throw instead
  // of wrapping round.
  EXPECT_THROW(Value(std::numeric_limits<uint64_t>::max()).as_int(), std::logic_error);
  EXPECT_THROW(Value(-1).as_uint(), std::logic_error);
}

TEST(DataValue, ObjectsKeepKeysSortedBytewise) {
  Value o;
  o["b"] = 1;
  o["\xe9"] = 2;  // above every ASCII byte
  o["a"] = Value::array({1, "x"});
  std::string order;
  // Joining the keys in iteration order shows the sort: 0xe9 must follow "b" (0x62), whereas a
  // comparison of signed chars would put it first.
  for (const auto& [k, v] : o.as_object()) order += k;
  EXPECT_EQ(order, "ab\xe9");
  EXPECT_EQ(o.get_text("b"), "1");
  EXPECT_EQ(o.get_text("missing", "dflt"), "dflt");
  EXPECT_TRUE(o.erase("b"));
  EXPECT_FALSE(o.contains("b"));
  EXPECT_EQ(o, Value::object({{"a", Value::array({1, "x"})}, {"\xe9", 2}}));
  EXPECT_THROW(o.as_array(), std::logic_error);
}

TEST(DataValue, StringsAreBytes) {
  // The length is explicit because the second byte is NUL, where a plain C string would end after
  // "a".
  std::string bytes("a\0\xff\xc3(", 5);
  Value v(bytes, true);
  EXPECT_EQ(v.as_string(), bytes);
  EXPECT_TRUE(v.utf8());
  EXPECT_EQ(v, Value(bytes));  // the mark takes no part in equality
}
