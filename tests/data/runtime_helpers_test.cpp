/*
 * Tests the small runtime helpers: calling-context checks, fixed binary layouts, text padding and
 * wrapping, and UTF-8 counting and validation. The groups are independent of one another. Refusals
 * surface as Zembra::Exception, except that a bad Pack layout raises std::invalid_argument. Text
 * widths are counted in characters, while Pack sizes are counted in bytes.
 */
#include <gtest/gtest.h>

#include "data/context.h"
#include "data/json.h"
#include "data/pack.h"
#include "data/string_func_fmt.h"
#include "data/utf8.h"
#include "data/utf8_strict.h"
#include "errors/exception.h"

using Zembra::Data::Value;
namespace Fmt = Zembra::StringFunc::Fmt;
namespace Ctx = Zembra::Context;

TEST(Context, RefusesTheWrongUse) {
  using C = Ctx::CallContext;
  EXPECT_TRUE(Ctx::must_be_list(C::List, "Zembra::Inotify::poll"));
  try {
    // The third argument is joined straight to the function name, so it has to bring its own
    // leading blank.
    Ctx::must_be_list(C::Scalar, "Zembra::Inotify::poll", " returns the events");
    FAIL();
  } catch (const Zembra::Exception& e) {
    EXPECT_EQ(e.kind(), "ContextError");
    EXPECT_NE(e.to_string_no_id().find("Zembra::Inotify::poll returns the events"), std::string::npos);
    EXPECT_NE(e.to_string_no_id().find("list"), std::string::npos);
  }
  EXPECT_TRUE(Ctx::must_not_be_scalar(C::Void));
  EXPECT_TRUE(Ctx::must_not_be_scalar(C::List));
  EXPECT_THROW(Ctx::must_not_be_scalar(C::Scalar), Zembra::Exception);
  EXPECT_NO_THROW(Ctx::must_not_be_void(C::Scalar));
  EXPECT_THROW(Ctx::must_not_be_void(C::Void), Zembra::Exception);
}

TEST(Pack, LayoutsPackAndUnpack) {
  const Zembra::Pack rlimit({{"rlim_cur", "Q"}, {"rlim_max", "Q"}});
  EXPECT_EQ(rlimit.size_of(), 16u);
  EXPECT_EQ(rlimit.malloc(), std::string(16, '\0'));
  EXPECT_EQ(rlimit.template_str(), "QQ");

  // 1024 is 0x400, so its low byte 00 comes first and 04 second: Q follows the byte order of a
  // little-endian host. The second value is 2^64 - 1, eight ff bytes, which must survive without
  // turning negative.
  const Value limits = Value::object({{"rlim_cur", 1024}, {"rlim_max", 18446744073709551615ull}});
  const std::string bytes = rlimit.pack_from_hashref(limits);
  EXPECT_EQ(bytes, std::string("\x00\x04\0\0\0\0\0\0", 8) + std::string(8, '\xff'));
  EXPECT_EQ(rlimit.unpack_to_hashref(bytes), limits);
  // A missing key packs as zero; a short buffer leaves fields null.
  EXPECT_EQ(rlimit.pack_from_hashref(Value::object()), std::string(16, '\0'));
  EXPECT_EQ(rlimit.unpack_to_hashref(bytes.substr(0, 8)), Value::object({{"rlim_cur", 1024}, {"rlim_max", Value()}}));

  // The inotify event header: int wd; uint32 mask, cookie, len.
  const Zembra::Pack event({{"wd", "i"}, {"mask", "L"}, {"cookie", "L"}, {"len", "L"}});
  EXPECT_EQ(event.size_of(), 16u);
  // The values probe signedness: -1 must come back negative through i, and 0x80000000, with its
  // top bit set, must stay positive through L.
  const Value e = Value::object({{"wd", -1}, {"mask", 0x80000000u}, {"cookie", 7}, {"len", 16}});
  EXPECT_EQ(event.unpack_to_hashref(event.pack_from_hashref(e)), e);

  const Zembra::Pack mixed({{"port", "nx2"}, {"name", "A6"}, {"tag", "Z4"}});
  const std::string m = mixed.pack_from_hashref(Value::object({{"port", 443}, {"name", "web"}, {"tag", "ab"}}));
  // 443 is 0x01bb, written high byte first by n; x2 adds two zero bytes. A6 pads with blanks and
  // Z4 with NULs, giving 2 + 2 + 6 + 4 = 14 bytes. Unpacking strips both kinds of padding again.
  EXPECT_EQ(m, std::string("\x01\xbb\0\0web   ab\0\0", 14));
  EXPECT_EQ(mixed.unpack_to_hashref(m), Value::object({{"port", 443}, {"name", "web"}, {"tag", "ab"}}));

  // A list must hold name and format pairs, so three entries are refused, as is the format letter
  // W.
  EXPECT_THROW(Zembra::Pack::from_list({"a", "L", "b"}), std::invalid_argument);
  EXPECT_THROW(Zembra::Pack::from_list({"a", "W"}), std::invalid_argument);
}

TEST(StringFuncFmt, FixedLength) {
  // Text that is too long loses its end under either alignment; the alignment decides just the
  // side of the padding. "café" is five bytes but four characters, so a length of 6 adds two
  // blanks.
  struct Case {
    std::string text;
    std::optional<size_t> length;
    int align;
    std::string want;
  } cases[] = {
      {"abc", 5, Fmt::ALIGN_RIGHT, "  abc"},
      {"abc", 5, Fmt::ALIGN_LEFT, "abc  "},
      {"abcdefgh", 5, Fmt::ALIGN_LEFT, "abcde"},
      {"abcdefgh", 5, Fmt::ALIGN_RIGHT, "abcde"},
      {"abc", std::nullopt, Fmt::ALIGN_RIGHT, "abc"},
      {"caf\xc3\xa9", 6, Fmt::ALIGN_LEFT, "caf\xc3\xa9  "},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, Fmt::ALIGN_RIGHT, "\xc3\xa9\xc3\xa9"},
      {"\xe2\x98\xba", 3, Fmt::ALIGN_RIGHT, "  \xe2\x98\xba"},
  };
  for (const auto& c : cases) EXPECT_EQ(Fmt::fixed_length(c.text, c.length, c.align), c.want) << c.text;
}

TEST(StringFuncFmt, Wrap) {
  EXPECT_EQ(Fmt::bare_wrap("one two three four", 8), "one two\nthree\nfour");
  // The joining blank does not count: "three four" fits a width of 9.
  EXPECT_EQ(Fmt::bare_wrap("one two three four", 9), "one two\nthree four");
  EXPECT_EQ(Fmt::bare_wrap("first para here\n\nsecond one", 10), "first para\nhere\n\nsecond one");
  // A word longer than the width is not broken: it gets a line of its own and overruns.
  EXPECT_EQ(Fmt::bare_wrap("a averyveryverylongword b", 5), "a\naveryveryverylongword\nb");
  // Characters, not bytes, count against the width.
  EXPECT_EQ(Fmt::bare_wrap("\xc3\xa9\xc3\xa9\xc3\xa9 \xc3\xa9\xc3\xa9", 5), "\xc3\xa9\xc3\xa9\xc3\xa9 \xc3\xa9\xc3\xa9");
  // Unlike bare_wrap, wrap ends its result with a newline. Runs of blanks and a single newline
  // both become one blank.
  EXPECT_EQ(Fmt::wrap("x  y\nz", 80), "x y z\n");
  EXPECT_EQ(Fmt::bare_wrap("", 10), "");
}

TEST(Utf8, CountsAndChecks) {
  EXPECT_EQ(Zembra::UTF8::char_count("caf\xc3\xa9 \xf0\x9f\x98\x80"), 6u);
  EXPECT_EQ(Zembra::UTF8::char_count("caf\xe9"), 4u);  // a stray byte is one character
  EXPECT_EQ(Zembra::UTF8::get_unicode_as_code_point_list("a\xc3\xa9"), (std::vector<uint32_t>{'a', 0xE9}));
  EXPECT_EQ(Zembra::UTF8::get_unicode_as_character_list("a\xc3\xa9"), (std::vector<std::string>{"a", "\xc3\xa9"}));
  // In order: a sequence cut short, an overlong NUL, a surrogate, a code point above U+10FFFF, a
  // byte that UTF-8 does not use, and a continuation byte with no lead.
  for (const char* bad : {"\xc3", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff", "a\x80"})
    EXPECT_FALSE(Zembra::UTF8::is_valid(bad)) << bad;
  std::string good = "ok \xe2\x82\xac";
  // The addresses are compared because decode answers a reference to its own argument, not a copy.
  EXPECT_EQ(&Zembra::UTF8::Strict::decode(good), &good);
  std::string bad = "caf\xe9";
  try {
    Zembra::UTF8::Strict::decode(bad);
    FAIL();
  } catch (const Zembra::Exception& e) {
    // The message shows the refused bytes in hex: "caf" is 63 61 66, then the stray e9.
    EXPECT_NE(e.to_string_no_id().find("636166e9"), std::string::npos);
  }
}
