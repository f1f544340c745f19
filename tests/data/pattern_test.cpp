/*
 * Checks what Zembra::Pattern finds, captures, quotes and refuses. The tests build patterns
 * through compile or compile_flags, then call search, match, groups, find or all on short
 * subjects. They share no state, so their order does not matter.
 */
#include "data/pattern.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "errors/exception.h"

namespace {

using Zembra::Pattern;
using Groups = std::vector<std::optional<std::string>>;

// Rows come in pairs where one flag flips the result. é takes two bytes, so ^.$ fails without u
// and matches with it.
TEST(Pattern, FlagsChangeWhatMatches) {
  struct Case {
    const char* pattern;
    const char* flags;
    const char* subject;
    bool matches;
  };
  const Case cases[] = {
      {"^abc$", "", "ABC", false},
      {"^abc$", "i", "ABC", true},
      {"^b$", "", "a\nb\nc", false},
      {"^b$", "m", "a\nb\nc", true},
      {"a.b", "", "a\nb", false},
      {"a.b", "s", "a\nb", true},
      {"a b c", "x", "abc", true},
      {"^.$", "", "\xC3\xA9", false},  // two bytes
      {"^.$", "u", "\xC3\xA9", true},  // one character
      {"x", "u", "\xFFx", true},       // invalid UTF-8 elsewhere in the subject
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Pattern::compile_flags(c.pattern, c.flags).search(c.subject), c.matches)
        << c.pattern << " /" << c.flags << " on " << c.subject;
  }
  EXPECT_TRUE(Pattern::compile("^abc$", true).search("ABC"));
  EXPECT_TRUE(Pattern::compile("^abc$", true).caseless());
}

TEST(Pattern, GroupsOfTheFirstMatch) {
  const auto p = Pattern::compile(R"((\w+)=(\d+)?(x)?)");
  // Index 0 is the whole match. An optional group that took no part is nullopt from match() but an
  // empty string from groups().
  EXPECT_EQ(p.match("a=1 b=2"), (Groups{"a=1", "a", "1", std::nullopt}));
  EXPECT_EQ(p.groups("k="), (std::vector<std::string>{"k=", "k", "", ""}));
  EXPECT_FALSE(p.match("=1"));
  EXPECT_FALSE(p.groups("=1"));
  // The pair is offset and length: "ab=12" starts at 2 and is 5 bytes long.
  EXPECT_EQ(p.find("..ab=12"), (std::pair<size_t, size_t>{2, 5}));
  EXPECT_FALSE(p.find("none"));
}

TEST(Pattern, AllMatches) {
  // With a capture group, all() collects the group's text; without one, the whole match.
  EXPECT_EQ(Pattern::compile_flags("^pkg (\\S+)$", "m").all("pkg a\nother\npkg b"),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Pattern::compile("[0-9]+").all("1 22 333"), (std::vector<std::string>{"1", "22", "333"}));
  // An empty match moves on by one and never loops.
  EXPECT_EQ(Pattern::compile("x*").all("ab").size(), 3u);
}

TEST(Pattern, QuoteMatchesTheTextLiterally) {
  // The explicit length 8 keeps the text after the NUL, which a plain C string would cut.
  const std::vector<std::string> texts{"a.b*c", "(x)[y]{z}", "^$|\\+?", std::string("nul\0byte", 8)};
  for (const auto& text : texts) {
    EXPECT_TRUE(Pattern::compile("^" + Pattern::quote(text) + "$").search(text)) << text;
  }
  EXPECT_FALSE(Pattern::compile(Pattern::quote("a.b")).search("axb"));
}

TEST(Pattern, ABadPatternRaisesInvalidParameter) {
  try {
    Pattern::compile_flags("(unclosed", "u");
    FAIL() << "no exception";
  } catch (const Zembra::Exception& e) {
    EXPECT_TRUE(e.isa("Zembra::Exception::InvalidParameter")) << e.class_name();
  }
}

TEST(Pattern, AnEmptyPatternObjectMatchesNothing) {
  const Pattern none;
  EXPECT_FALSE(none.search("x"));
  EXPECT_FALSE(none.match("x"));
  EXPECT_TRUE(none.all("x").empty());
}

}  // namespace
