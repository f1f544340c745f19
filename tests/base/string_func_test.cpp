#include "base/string_func.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

namespace SF = Zembra::StringFunc;
using Lines = std::vector<std::string>;

TEST(StringFunc, SplitLines) {
  struct Case {
    std::string text;
    Lines lines;
  };
  const Case cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\nb\n\n", {"a", "b", ""}},
      {"a\r\nb", {"a\r", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SF::split_lines(c.text), c.lines) << c.text;
}

TEST(StringFunc, EnvTrue) {
  const char* name = "ZEMBRA_STRING_FUNC_TEST_SWITCH";
  ::unsetenv(name);
  EXPECT_FALSE(SF::env_true(name));
  for (const char* off : {"", "0"}) {
    ::setenv(name, off, 1);
    EXPECT_FALSE(SF::env_true(name)) << off;
  }
  for (const char* on : {"1", "00", "yes", " "}) {
    ::setenv(name, on, 1);
    EXPECT_TRUE(SF::env_true(name)) << on;
  }
  ::unsetenv(name);
}

TEST(StringFunc, JoinAndLower) {
  EXPECT_EQ(SF::join({}, ", "), "");
  EXPECT_EQ(SF::join({"a"}, ", "), "a");
  EXPECT_EQ(SF::join({"a", "", "b"}, ", "), "a, , b");
  EXPECT_EQ(SF::join({"a", "b"}, ' '), "a b");
  EXPECT_EQ(SF::lower("MySQL-Server_8.0"), "mysql-server_8.0");
  EXPECT_EQ(SF::lower("\xC3\x89t\xC3\xA9"), "\xC3\x89t\xC3\xA9");  // bytes past ASCII stay
}

}  // namespace
