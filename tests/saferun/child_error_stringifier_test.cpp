/*
 * Checks how a wait status is turned into codes, names, readable text and an exception. A table
 * covers the base class, and a small subclass then shows that its own phrases and exception fields
 * are added to the result. An unset status and a status of 0 both count as success and give
 * neither an autopsy nor an exception.
 */
#include "saferun/child_error_stringifier.h"

#include <gtest/gtest.h>

namespace Zembra {
namespace {

// One status word with everything expected from it. The codes are optional because a successful
// run has none, which differs from a code of 0.
struct StatusCase {
  std::optional<int> status;
  std::string program;
  std::optional<int> error_code, signal_code;
  int core;
  std::string error_name, terse, kind;  // kind "" for no exception
  std::string autopsy;                  // "" for unset
};

TEST(ChildErrorStringifier, DecodesStatusWords) {
  // The exit code sits in the high byte, the signal in the low seven bits and the core flag in bit
  // 128. So 256 is exit 1, and 139 is 128 + 11, signal 11 with a core dump. An exit code also gets
  // the errno name of that number, if there is one: 2 gives ENOENT, 200 gives nothing.
  const StatusCase cases[] = {
      {std::nullopt, "", std::nullopt, std::nullopt, 0, "", "OK", "", ""},
      {0, "prog", std::nullopt, std::nullopt, 0, "", "OK", "", ""},
      {256, "prog", 1, 0, 0, "EPERM", "exit 1", "ProcessFailed::Error",
       "“prog” exited with code 1."},
      {9, "prog", 0, 9, 0, "", "SIGKILL (9)", "ProcessFailed::Signal",
       "“prog” was killed by signal KILL (9)."},
      {139, "prog", 0, 11, 1, "", "SIGSEGV (11) (+core)", "ProcessFailed::Signal",
       "“prog” was killed by signal SEGV (11). The child process dumped core."},
      {512, "", 2, 0, 0, "ENOENT", "exit 2", "ProcessFailed::Error",
       "The child process exited with code 2."},
      {200 << 8, "", 200, 0, 0, "", "exit 200", "ProcessFailed::Error",
       "The child process exited with code 200."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status ? std::to_string(*c.status) : "unset");
    ChildErrorStringifier s(c.status, c.program);
    EXPECT_EQ(s.error_code(), c.error_code);
    EXPECT_EQ(s.signal_code(), c.signal_code);
    EXPECT_EQ(s.dumped_core(), c.core);
    EXPECT_EQ(s.error_name(), c.error_name);
    EXPECT_EQ(s.terse_autopsy(), c.terse);
    EXPECT_EQ(s.autopsy().value_or(""), c.autopsy);
    auto e = s.to_exception();
    if (c.kind.empty()) {
      EXPECT_FALSE(e);
      // On success die_if_error returns the object itself, so calls can be chained.
      EXPECT_EQ(&s.die_if_error(), &s);
    } else {
      ASSERT_TRUE(e);
      EXPECT_EQ(e->kind(), c.kind);
      EXPECT_EQ(e->get("program"), c.program);
      EXPECT_THROW(s.die_if_error(), Exception);
    }
  }
}

TEST(ChildErrorStringifier, EmptyProgramCountsAsNoneAndSetProgramRenames) {
  ChildErrorStringifier s(256, "");
  // An empty name is treated as unset, which is why the text would otherwise begin with "The child
  // process".
  EXPECT_FALSE(s.program());
  EXPECT_EQ(s.set_program("tool"), "tool");
  // The text follows the new name, so it is not fixed at construction.
  EXPECT_EQ(*s.autopsy(), "“tool” exited with code 1.");
  EXPECT_EQ(s.to_exception()->get("error_code"), "1");
}

// Overrides both hooks with fixed values, so that their effect is easy to find in the output.
class WithTimeout : public ChildErrorStringifier {
 public:
  using ChildErrorStringifier::ChildErrorStringifier;

 protected:
  std::vector<LocaleString> _additional_phrases_for_autopsy() const override {
    return {LocaleString("extra")};
  }
  std::vector<std::pair<std::string, std::string>> _extra_error_args_for_die_if_error()
      const override {
    return {{"stdout", "out"}};
  }
};

TEST(ChildErrorStringifier, SubclassHooksReachAutopsyAndException) {
  WithTimeout core(139, "p");
  // The extra phrase comes last, after the core dump sentence, joined by a space.
  EXPECT_EQ(*core.autopsy(), "“p” was killed by signal SEGV (11). The child process dumped core. extra");
  WithTimeout plain(256, "p");
  EXPECT_EQ(*plain.autopsy(), "“p” exited with code 1. extra");
  EXPECT_EQ(plain.to_exception()->get("stdout"), "out");
  // The hook alone does not create an autopsy: with status 0 there is still none.
  EXPECT_FALSE(WithTimeout(0).autopsy());
}

TEST(ChildErrorStringifier, UnknownSignalHasNoName) {
  EXPECT_FALSE(signal_name_for_number(0));
  EXPECT_EQ(signal_name_for_number(15).value_or(""), "TERM");
  // The number 100 fits in the seven signal bits but names no signal. The code is still reported,
  // and the short text leaves the name part empty.
  ChildErrorStringifier s(0x7f & 100);  // beyond every signal
  EXPECT_EQ(s.signal_code(), 100);
  EXPECT_FALSE(s.signal_name());
  EXPECT_EQ(s.terse_autopsy(), "SIG (100)");
}

}  // namespace
}  // namespace Zembra
