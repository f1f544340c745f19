#include "data/json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "data/json_fail_ok.h"
#include "data/json_unicode.h"
#include "errors/exception.h"

using Zembra::Data::Value;
namespace J = Zembra::JSON;

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// The kind of the Zembra::Exception that `f` throws ("" for a plain one),
// or "none".
template <typename F>
std::string thrown_kind(F&& f) {
  try {
    f();
  } catch (const Zembra::Exception& e) {
    return e.kind();
  }
  return "none";
}

class JsonFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/jsontest.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  std::string dir_;
};

}  // namespace

TEST(Json, StringsAreByteTransparent) {
  const std::string cases[] = {
      "caf\xe9",                     // Latin-1 byte E9
      "\xc3(",                       // broken two-byte sequence
      "\xff\xfe\xed\xa0\x80",        // never valid in UTF-8 (FF, FE, an encoded surrogate)
      "caf\xc3\xa9 \xf0\x9f\x98\x80",  // valid UTF-8
      std::string("nul\0byte\x01\x1f\x7f", 12),
      "quote\" back\\ slash/ tab\t nl\n",
  };
  for (const auto& s : cases) {
    const std::string text = J::Dump(Value(s));
    EXPECT_EQ(J::Load(text).as_string(), s) << text;
    EXPECT_EQ(J::LoadRelaxed(text).as_string(), s) << text;
    EXPECT_EQ(J::Load(J::pretty_dump(Value::object({{s, Value(s)}}))).as_object().begin()->first, s);
  }
  // Bytes above 0x7F go out raw, not as escapes.
  EXPECT_EQ(J::Dump(Value("\xe9")), "\"\xe9\"");
  EXPECT_EQ(J::Dump(Value(std::string("\0\x1f", 2))), "\"\\u0000\\u001f\"");
}

TEST(Json, UnicodeEscapesBecomeUtf8Bytes) {
  struct Case {
    std::string json, bytes;
  } cases[] = {
      {R"("\u00e9")", "\xc3\xa9"},
      {R"("\u00E9\u20ac")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\u0022\u005c")", "\"\\"},    // quotation mark and backslash stay escapes
      {R"("\u0000\u001f")", std::string("\0\x1f", 2)},
      {R"("C:\\u0041")", "C:\\u0041"},  // an escaped backslash, then plain "u0041"
      {R"("\\\u0041")", "\\A"},
      {R"("\\\\u0041")", "\\\\u0041"},
      {R"("\"\u0041")", "\"A"},
  };
  for (const auto& c : cases) EXPECT_EQ(J::Load(c.json).as_string(), c.bytes) << c.json;

  std::string text = R"(["\u00e9", "C:\\u0041", "\ud83d\ude00"])";
  EXPECT_EQ(Zembra::JSON::Unicode::replace_unicode_escapes_with_utf8(text), 3u);
  EXPECT_EQ(text, "[\"\xc3\xa9\", \"C:\\\\u0041\", \"\xf0\x9f\x98\x80\"]");
}

TEST(Json, BadSurrogatesArePlainErrors) {
  for (const char* json : {R"("\ude00")", R"("\ud83dx")", R"("\ud83d")", R"("\ud83d\u0041")", R"("\ud83d\ud83d")"})
    EXPECT_EQ(thrown_kind([&] { J::Load(json); }), "") << json;
}

TEST(Json, StrictAndRelaxedSyntax) {
  struct Case {
    std::string text;
    bool strict_ok, relaxed_ok;
  } cases[] = {
      {"[1,2]", true, true},
      {"[1,2,]", false, true},
      {"{\"a\":1,}", false, true},
      {"# head\n{\"a\":\"#not a comment\"} # tail", false, true},
      {"{\"a\":1 # c\n}", false, true},
      {"[1,,2]", false, false},
      {"// no\n[1]", false, false},
      {"", false, false},
      {"   ", false, false},
      {"1 2", false, false},
      {"{\"a\":1}x", false, false},
      {std::string("1\0", 2), false, false},
      {std::string("[1]\0[2]", 7), false, false},
      {"\"raw\ttab\"", false, false},
      {"'single'", false, false},
      {"[1e400]", false, false},
      {"[-1e400]", false, false},
      {"[1" + std::string(400, '0') + "]", false, false},
      {"[1e-400, 0.0000000000000000000000000000000000001e-2147483649]", true, true},
      {"[" + std::string(500, '9') + "e-400]", false, false},  // the reader caps the digits at the double range
      {"[NaN]", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(thrown_kind([&] { J::Load(c.text); }), c.strict_ok ? "none" : "JSONParseError") << c.text;
    EXPECT_EQ(thrown_kind([&] { J::LoadRelaxed(c.text); }), c.relaxed_ok ? "none" : "JSONParseError") << c.text;
  }
  EXPECT_EQ(J::LoadRelaxed("# head\n{\"a\":\"#x\",} # tail"), Value::object({{"a", "#x"}}));
}

TEST(Json, ParseErrorCarriesPathAndText) {
  try {
    J::Load("{bad", "/etc/some.json");
    FAIL();
  } catch (const Zembra::Exception& e) {
    EXPECT_EQ(e.kind(), "JSONParseError");
    EXPECT_EQ(e.get("path"), "/etc/some.json");
    EXPECT_EQ(e.get("data"), "{bad");
    EXPECT_NE(e.get("error"), "");
    EXPECT_NE(e.to_string_no_id().find("/etc/some.json"), std::string::npos);
  }
}

TEST(Json, NestingLimit) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_NO_THROW(J::Load(nested(J::MAX_DEPTH)));
  EXPECT_EQ(thrown_kind([&] { J::Load(nested(J::MAX_DEPTH + 1)); }), "JSONParseError");
  EXPECT_EQ(thrown_kind([&] { J::Load(std::string(1000000, '[')); }), "JSONParseError");
}

TEST(Json, ValuesAndLayouts) {
  const Value v = Value::object({{"b", Value::array({1, -2, 2.5, "x", nullptr, true, false})},
                                 {"a", Value::object()},
                                 {"B", Value::array()},
                                 {"\xe9", uint64_t{18446744073709551615ull}}});
  EXPECT_EQ(J::Dump(v), "{\"B\":[],\"a\":{},\"b\":[1,-2,2.5,\"x\",null,true,false],\"\xe9\":18446744073709551615}");
  EXPECT_EQ(J::canonical_dump(v), J::Dump(v));
  EXPECT_EQ(J::pretty_canonical_dump(Value::object({{"z", 1}, {"a", Value::array({1, 2})}})),
            "{\n   \"a\" : [\n      1,\n      2\n   ],\n   \"z\" : 1\n}\n");
  EXPECT_EQ(J::Load(J::pretty_dump(v)), v);
  EXPECT_EQ(J::Load(J::Dump(v)), v);

  EXPECT_TRUE(J::Load("null").is_null());
  EXPECT_EQ(J::Load("-9223372036854775808"), Value(static_cast<long long>(INT64_MIN)));
  EXPECT_EQ(J::Load("0.1").as_double(), 0.1);
  EXPECT_EQ(J::Load("2.2250738585072011e-308").as_double(), 2.2250738585072011e-308);  // exact, not off by one
  EXPECT_EQ(J::Load("18446744073709551616"), Value(18446744073709551616.0));        // beyond 64 bits
  EXPECT_EQ(J::Load("-9223372036854775809"), Value(-9223372036854775809.0));
  EXPECT_EQ(J::Load("1E2"), Value(100.0));
  EXPECT_EQ(J::Load("{\"a\":1,\"a\":2}"), Value::object({{"a", 2}}));  // the last one wins
  EXPECT_EQ(J::Dump(Value(1.0 / 0.0)), "null");
  EXPECT_EQ(J::SafeDump(Value("</script>")), "\"<\\/script>\"");
  EXPECT_EQ(J::Load(J::SafeDump(Value("a/b"))).as_string(), "a/b");
}

TEST(Json, LooksLikeJsonAndToBool) {
  struct {
    const char* text;
    bool yes;
  } texts[] = {{"  [1]", true}, {"\n{", true}, {"\"x", true}, {"7", true}, {"abc", false}, {"", false}, {"  ", false},
               {"-1", false}};
  for (const auto& t : texts) EXPECT_EQ(J::looks_like_json(t.text), t.yes) << t.text;

  struct {
    Value v;
    bool b;
  } bools[] = {{Value("0"), false}, {Value(""), false},    {Value(), false},     {Value("false"), false},
               {Value(0), false},   {Value(0.0), false},   {Value("00"), true},  {Value("no"), true},
               {Value(" "), true},  {Value(false), false}, {Value(true), true}, {Value::array(), true}};
  for (const auto& b : bools) EXPECT_EQ(J::to_bool(b.v), Value(b.b)) << J::Dump(b.v);
}

TEST_F(JsonFiles, LooksLikeJsonKeepsTheHandlePosition) {
  const std::string p = dir_ + "/f";
  spit(p, "xx   \n {\"a\":1}");
  int fd = ::open(p.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 2, SEEK_SET), 2);
  EXPECT_TRUE(J::looks_like_json_fd(fd));
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 2);
  EXPECT_EQ(J::LoadFile(fd), Value::object({{"a", 1}}));
  ::close(fd);
}

TEST_F(JsonFiles, DumpFileReplacesAtomically) {
  const std::string p = dir_ + "/cache.json";
  const std::string old_link = dir_ + "/old";
  spit(p, "old content");
  ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
  ASSERT_EQ(::link(p.c_str(), old_link.c_str()), 0);

  const Value v = Value::object({{"k", "v"}});
  ASSERT_TRUE(J::DumpFilePrettyCanonical(p, v));
  EXPECT_EQ(J::LoadFile(p), v);
  // A new file took the name: the old one is untouched, not rewritten in place.
  EXPECT_EQ(slurp(old_link), "old content");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_nlink, 1u);

  ASSERT_TRUE(J::DumpFile(p, v, 0640));
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(slurp(p), "{\"k\":\"v\"}");

  EXPECT_FALSE(J::DumpFile(dir_ + "/missing/dir.json", v));
  // Nothing else is left behind.
  EXPECT_EQ(::unlink(old_link.c_str()), 0);
  EXPECT_EQ(::unlink(p.c_str()), 0);
  EXPECT_EQ(::rmdir(dir_.c_str()), 0);
}

TEST_F(JsonFiles, LoadFileFailures) {
  const std::string empty = dir_ + "/empty";
  spit(empty, "");
  EXPECT_EQ(thrown_kind([&] { J::LoadFile(empty); }), "");
  EXPECT_EQ(thrown_kind([&] { J::LoadFile(dir_ + "/absent"); }), "");
  int fd = ::open(empty.c_str(), O_RDONLY);
  EXPECT_EQ(thrown_kind([&] { J::LoadFile(fd); }), "JSONParseError");
  ::close(fd);

  const std::string bad = dir_ + "/latin1";
  spit(bad, "[\"caf\xe9\"]");
  EXPECT_EQ(J::LoadFile(bad)[0].as_string(), "caf\xe9");
  EXPECT_EQ(thrown_kind([&] { J::LoadFile(bad, "", J::DECODE_UTF8); }), "");
  EXPECT_EQ(thrown_kind([&] { J::LoadFileNoSetUTF8(bad); }), "");
}

TEST_F(JsonFiles, SafeLoadFileLimitsHandlesOnly) {
  const std::string p = dir_ + "/big";
  std::string big = "[\"" + std::string(70000 - 4, 'x') + "\"]";
  spit(p, big);
  EXPECT_EQ(J::SafeLoadFile(p)[0].as_string().size(), 70000u - 4);
  int fd = ::open(p.c_str(), O_RDONLY);
  try {
    J::SafeLoadFile(fd, "big");
    ADD_FAILURE() << "the cut text decoded";
  } catch (const Zembra::Exception& e) {
    EXPECT_EQ(e.kind(), "JSONParseError");
    EXPECT_EQ(e.get("data").size(), J::MAX_LOAD_LENGTH);
  }
  ::close(fd);
}

TEST_F(JsonFiles, FailOkAnswersNothingForEveryFailure) {
  const std::string good = dir_ + "/good", bad = dir_ + "/bad", empty = dir_ + "/empty";
  spit(good, "{\"a\":1}");
  spit(bad, "{\"a\":");
  spit(empty, "");
  EXPECT_TRUE(J::FailOK::LoadJSONModule());
  EXPECT_EQ(J::FailOK::LoadFile(good), Value::object({{"a", 1}}));
  for (const std::string& f : {bad, empty, dir_ + "/absent", dir_}) EXPECT_FALSE(J::FailOK::LoadFile(f)) << f;
  spit(bad, "[\"caf\xe9\"]");
  EXPECT_TRUE(J::FailOK::LoadFile(bad));
  EXPECT_FALSE(J::FailOK::LoadFile(bad, "", J::DECODE_UTF8));
}
