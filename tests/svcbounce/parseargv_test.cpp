/*
 * Checks how the command line becomes options and which words are left over. The helper fills the
 * shared argument list and calls parseargv, which returns the options and leaves in the list only
 * the words it did not use, so the first test compares both. The second test captures standard
 * output to see when parsing prints the check-mode header. The third looks at how the words choose
 * between HTML and terminal output.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "servicemanager/run_context.h"
#include "output/formatted_terminal.h"
#include "output/html.h"
#include "svcbounce/svcbounce.h"

namespace SB = Zembra::SvcBounce;
using Zembra::ServiceManager::ParsedOptions;
using Zembra::ServiceManager::RunContext::argv;

namespace {

// One command line with everything expected from it. The optional fields keep "not given" apart
// from a given value.
struct Case {
  std::vector<std::string> words;
  // In the cases, 1 is a restart and also the result of no words at all, 0 is no action, -1 a stop
  // and -2 a reload.
  int restart;
  bool check, status;
  int verbose;
  // Kept as text: "x1" comes through unchanged, so parsing does not check that it is a number.
  std::optional<std::string> attempts;
  std::optional<bool> graceful;
  std::vector<std::string> left;
};

// argv() refers to the list that parseargv rewrites, so a caller can read the leftovers there
// afterwards.
ParsedOptions parse(const std::vector<std::string>& words) {
  argv() = words;
  return SB::parseargv();
}

}  // namespace

TEST(ParseArgv, ActionInterplayAndLeftovers) {
  // The last action wins: "--status --stop" gives -1 with status off, and "--stop --status" gives
  // 0 with status on. "--check" goes together with "--status", but it drops the attempts and
  // graceful values given with it. "--verbose --debug" ends at 2 and the reverse at 1, because
  // each sets the level instead of adding to it.
  const std::vector<Case> cases = {
      {{}, 1, false, false, 0, {}, {}, {}},
      {{"--stop"}, -1, false, false, 0, {}, {}, {}},
      {{"--nostop"}, 1, false, false, 0, {}, {}, {}},
      {{"--no-stop"}, 1, false, false, 0, {}, {}, {}},
      {{"--norestart"}, 0, false, true, 0, {}, {}, {}},
      {{"--norestart", "--stop"}, -1, false, false, 0, {}, {}, {}},
      {{"--status", "--stop"}, -1, false, false, 0, {}, {}, {}},
      {{"--stop", "--status"}, 0, false, true, 0, {}, {}, {}},
      {{"--restart", "--reload"}, -2, false, false, 0, {}, {}, {}},
      {{"--reload", "--restart"}, 1, false, false, 0, {}, {}, {}},
      {{"--check", "--attempt", "3", "--graceful"}, 0, true, false, 0, {}, {}, {}},
      {{"--check", "--status"}, 0, true, true, 0, {}, {}, {}},
      {{"--verbose", "--debug"}, 1, false, false, 2, {}, {}, {}},
      {{"--debug", "--verbose"}, 1, false, false, 1, {}, {}, {}},
      {{"--verbose", "--nodebug"}, 1, false, false, 0, {}, {}, {}},
      {{"--attempt=2", "--graceful"}, 1, false, false, 0, "2", true, {}},
      {{"-attempt", "x1"}, 1, false, false, 0, "x1", {}, {}},
      // Service names, custom action words and unknown options stay, in order.
      {{"exim", "--bogus", "--stop", "reindex"}, -1, false, false, 0, {}, {}, {"exim", "--bogus", "reindex"}},
      // Unique abbreviations act, ambiguous ones ("--st": status, stop) pass.
      {{"--verb", "--st"}, 1, false, false, 1, {}, {}, {"--st"}},
      {{"--STOP"}, -1, false, false, 0, {}, {}, {}},
      {{"+stop"}, -1, false, false, 0, {}, {}, {}},
      // "--" ends the options; it and the rest stay unparsed.
      {{"--verbose", "--", "--stop"}, 1, false, false, 1, {}, {}, {"--", "--stop"}},
      // A flag with a value and a value option without one pass through.
      {{"--stop=1", "--attempt"}, 1, false, false, 0, {}, {}, {"--stop=1", "--attempt"}},
      {{"-"}, 1, false, false, 0, {}, {}, {"-"}},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& w : c.words) label += w + " ";
    SCOPED_TRACE(label);
    ParsedOptions r = parse(c.words);
    EXPECT_EQ(r.restart, c.restart);
    EXPECT_EQ(r.check, c.check);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.verbose, c.verbose);
    EXPECT_EQ(r.restart_attempts, c.attempts);
    EXPECT_EQ(r.graceful, c.graceful);
    EXPECT_EQ(argv(), c.left);
  }
}

TEST(ParseArgv, CheckModeHeaderOnlyWithTrueVariableAndCheck) {
  struct H {
    const char* value;  // nullptr: unset
    std::vector<std::string> words;
    bool printed;
  };
  const std::vector<H> cases = {{"1", {"--check"}, true},
                                {"0", {"--check"}, false},
                                {"", {"--check"}, false},
                                {nullptr, {"--check"}, false},
                                {"1", {"--status"}, false}};
  for (const auto& h : cases) {
    if (h.value) ::setenv("SVCBOUNCE_CHECKMODE_HEADER", h.value, 1);
    else ::unsetenv("SVCBOUNCE_CHECKMODE_HEADER");
    // The capture encloses only the parse, since the header is printed while the options are read.
    testing::internal::CaptureStdout();
    parse(h.words);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out == SB::kCheckModeHeader, h.printed) << (h.value ? h.value : "(unset)");
    // When no header is expected, this also rules out any other output.
    EXPECT_TRUE(out.empty() || h.printed);
  }
  ::unsetenv("SVCBOUNCE_CHECKMODE_HEADER");
}

TEST(OutputSelection, HtmlOnlyForLowerCaseHtmlInAnyWord) {
  auto is_html = [](const std::vector<std::string>& words) {
    auto out = SB::get_formatted_output_object(words);
    return dynamic_cast<Zembra::Output::Formatted::HTML*>(out.get()) != nullptr;
  };
  auto is_terminal = [](const std::vector<std::string>& words) {
    auto out = SB::get_formatted_output_object(words);
    return dynamic_cast<Zembra::Output::Formatted::Terminal*>(out.get()) != nullptr;
  };
  EXPECT_TRUE(is_html({"--output=html"}));
  // The letters may stand anywhere in a word, even in what could be a service name, but "--HTML"
  // below does not match.
  EXPECT_TRUE(is_html({"exim", "xhtmlx"}));
  EXPECT_TRUE(is_terminal({"--HTML"}));
  EXPECT_TRUE(is_terminal({}));
}
