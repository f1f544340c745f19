/*
 * Pins the edge cases of the shared string helpers: line splitting, switches read from the
 * environment, joining, lower-casing and the escaping of control characters. Most tests run a
 * table of inputs with expected results and print the input when a case fails.
 */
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
  // A newline ends a line instead of separating two: "a\n" is one line and "\n" is one empty line.
  // A carriage return stays part of its line.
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
  // The variable is removed before and after the checks, so neither the caller's environment nor
  // this test affects others.
  const char* name = "ZEMBRA_STRING_FUNC_TEST_SWITCH";
  ::unsetenv(name);
  EXPECT_FALSE(SF::env_true(name));
  for (const char* off : {"", "0"}) {
    ::setenv(name, off, 1);
    EXPECT_FALSE(SF::env_true(name)) << off;
  }
  // "00" and a single space count as true, so the value must not be judged as a number or trimmed.
  for (const char* on : {"1", "00", "yes", " "}) {
    ::setenv(name, on, 1);
    EXPECT_TRUE(SF::env_true(name)) << on;
  }
  ::unsetenv(name);
}

TEST(StringFunc, JoinAndLower) {
  EXPECT_EQ(SF::join({}, ", "), "");
  EXPECT_EQ(SF::join({"a"}, ", "), "a");
  // An empty element still gets its separators.
  EXPECT_EQ(SF::join({"a", "", "b"}, ", "), "a, , b");
  EXPECT_EQ(SF::join({"a", "b"}, ' '), "a b");
  EXPECT_EQ(SF::lower("MySQL-Server_8.0"), "mysql-server_8.0");
  EXPECT_EQ(SF::lower("\xC3\x89t\xC3\xA9"), "\xC3\x89t\xC3\xA9");  // bytes past ASCII stay
}

}  // namespace

// A text that others wrote is shown as text: control characters, C1
// controls and stray bytes as escapes; newlines and tabs kept only where
// the lines are kept; UTF-8 text unchanged either way.
TEST(StringFunc, EscapeControlCharacters) {
  struct Case {
    std::string in;
    std::string escaped;  // LineBreaks::Escape
    std::string kept;     // LineBreaks::Keep
  };
  // Literals such as "\x9b" "2J" are split because a hex escape would otherwise take in the
  // following digit. The NUL case passes its length, 8, since a plain C string would end at the
  // NUL.
  const std::vector<Case> cases = {
      {"line\nnext\ttab", "line\\nnext\\ttab", "line\nnext\ttab"},
      {"title \x1b]0;owned\x07 clear \x1b[2J", "title \\x1b]0;owned\\x07 clear \\x1b[2J",
       "title \\x1b]0;owned\\x07 clear \\x1b[2J"},
      {"cr\r\n", "cr\\r\\n", "cr\\r\n"},
      {"8-bit \x9b" "2J, C1 \xc2\x9b" "2J", "8-bit \\x9b2J, C1 \\xc2\\x9b2J", "8-bit \\x9b2J, C1 \\xc2\\x9b2J"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f", "nul\\x00del\\x7f"},
      {"latin-1 \xe9", "latin-1 \\xe9", "latin-1 \\xe9"},
  };
  for (const auto& c : cases) {
    // The call without a mode expects newlines and tabs to be escaped as well.
    EXPECT_EQ(SF::escape_control_characters(c.in), c.escaped) << c.in;
    EXPECT_EQ(SF::escape_control_characters(c.in, SF::LineBreaks::Keep), c.kept) << c.in;
  }
}
