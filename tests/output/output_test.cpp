/*
 * Checks the output objects, from the base class that writes JSON records to the plain text and
 * HTML formatters. Most tests point an object at an in-memory Capture and compare the text that
 * take() returns. Since take() empties the file, each comparison covers just what was written
 * since the one before, while the object keeps its indent and any unfinished line. The debug
 * switch and the remembered write error belong to the class, not to an object, so the tests that
 * set them also put them back.
 */
#include "output/output.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "output/formatted.h"
#include "output/html.h"
#include "output/plain.h"
#include "output/capture.h"

namespace {

using Zembra::Output;
using Zembra::Test::Capture;
using Plain = Zembra::Output::Formatted::Plain;
using HTML = Zembra::Output::Formatted::HTML;

// A parse error is recorded with the line that caused it. ASSERT cannot be used here, since it
// returns without a value and this function returns a document.
rapidjson::Document parse_line(const std::string& line) {
  rapidjson::Document d;
  // Parse copies the strings it reads, so the document can outlive the line.
  d.Parse(line.c_str());
  EXPECT_FALSE(d.HasParseError()) << line;
  return d;
}

TEST(OutputBase, WritesOneJsonRecordPerMessage) {
  Capture cap;
  Output out({.filehandle = cap.fd()});
  out.increase_indent_level();
  // The line end inside this message must be escaped within the JSON string; the count of raw line
  // ends below would otherwise be 3, not 2.
  ASSERT_TRUE(out.error("disk \"full\"\n", {}, Output::PARTIAL_MESSAGE));
  // Set between the two messages, so the second record alone carries a source.
  out.set_source(Output::SOURCE_REMOTE);
  ASSERT_TRUE(out.out(Output::MessageMap{{"msg", "hello"}, {"queue", "q1"}}));
  std::string text = cap.take();
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  std::string first = text.substr(0, text.find('\n'));
  std::string second = text.substr(first.size() + 1);

  auto a = parse_line(first);
  EXPECT_EQ(a["indent"].GetInt(), 1);
  EXPECT_EQ(a["pid"].GetInt(), ::getpid());
  EXPECT_STREQ(a["type"].GetString(), "error");
  EXPECT_STREQ(a["contents"].GetString(), "disk \"full\"\n");
  EXPECT_EQ(a["partial"].GetInt(), Output::PARTIAL_MESSAGE);
  EXPECT_FALSE(a.HasMember("source"));  // none given, no default yet

  auto b = parse_line(second);
  EXPECT_STREQ(b["type"].GetString(), "out");
  EXPECT_STREQ(b["contents"]["msg"].GetString(), "hello");
  EXPECT_STREQ(b["contents"]["queue"].GetString(), "q1");
  EXPECT_EQ(b["source"].GetInt(), Output::SOURCE_REMOTE);
}

TEST(OutputBase, FailedWriteIsReported) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process. Ignored,
  // it lets the write fail with EPIPE, which out() reports as false.
  signal(SIGPIPE, SIG_IGN);
  Output out({.filehandle = p[1]});
  EXPECT_FALSE(out.out("lost"));
  ::close(p[1]);
}

TEST(OutputBase, DebugIsDroppedWhileTheSwitchIsOff) {
  Capture cap;
  Output out({.filehandle = cap.fd()});
  Output::debug_enabled = false;
  // While the switch is off, a dropped message returns false, just as a failed write does.
  EXPECT_FALSE(out.debug("hidden"));
  EXPECT_EQ(cap.take(), "");
  Output::debug_enabled = true;
  EXPECT_TRUE(out.debug("shown"));
  Output::debug_enabled = false;
  EXPECT_NE(cap.take().find("shown"), std::string::npos);
}

TEST(OutputBase, LineClassification) {
  // A word alone does not decide: "see log-error for details" and "warnings are fine" stay plain
  // output, while "fatal error: out of memory" and "warn] x" are classified. Upper and lower case
  // both count, as in "ERR:" and "[error]".
  struct Case {
    const char* line;
    std::string_view type;
  } cases[] = {
      {"see log-error for details", "out"},
      {"ERR: cannot bind", "error"},
      {"fatal error: out of memory", "error"},
      {"[error] broken", "error"},
      {"option: bad user name", "error"},
      {"* DIE now", "error"},
      {"2024 ] E something", "error"},
      {"my.err: no", "out"},  // err after a dot
      {"Warning: deprecated", "warn"},
      {"warn] x", "warn"},
      {"line ] W noted", "warn"},
      {"warnings are fine", "out"},
      {"all is well", "out"},
  };
  for (const auto& c : cases) EXPECT_EQ(Output::classify_line(c.line), c.type) << c.line;
}

TEST(OutputBase, IndentNeverGoesBelowZero) {
  // No message is written in this test, so the object needs no working descriptor.
  Output out({.filehandle = -1});
  EXPECT_EQ(out.decrease_indent_level(), 0);
  EXPECT_EQ(out.get_indent_level(), 0);
  {
    // The guard raises the indent for its scope and lowers it again when it is destroyed.
    auto guard = out.create_indent_guard();
    EXPECT_EQ(out.get_indent_level(), 1);
  }
  EXPECT_EQ(out.get_indent_level(), 0);
}

TEST(Formatted, MessageSetSkipsBlankLinesAndRestoresTheIndent) {
  Capture cap;
  Plain out({.filehandle = cap.fd()});
  // The lines of the body stand one level deeper than the header, at one space a level, and an
  // empty line closes the set, even when the body is empty.
  out.display_message_set("Header", "first\n\n\nERROR: second\n");
  EXPECT_EQ(cap.take(), "Header\n first\n ERROR: second\n\n");
  EXPECT_EQ(out.get_indent_level(), 0);
  out.display_message_set("Only", "");
  EXPECT_EQ(cap.take(), "Only\n\n");
}

TEST(Formatted, PartialLinesContinueWithoutIndent) {
  Capture cap;
  Plain out({.filehandle = cap.fd()});
  out.increase_indent_level();
  // A partial message leaves the cursor in its line, so the next one is joined to it without an
  // indent; a complete message adds the missing line end.
  out.out("abc", {}, Output::PARTIAL_MESSAGE);
  out.out("def");
  EXPECT_EQ(cap.take(), " abcdef\n");

  out.out("one\ntwo");  // complete, no final line end
  EXPECT_EQ(cap.take(), " one\n two\n");

  out.out("one\ntwo\n", {}, Output::PARTIAL_MESSAGE);  // partial but ends with a line end
  out.out("next");
  EXPECT_EQ(cap.take(), " one\n two\n next\n");

  out.out("one\ntwo", {}, Output::PARTIAL_MESSAGE);  // cursor stays after "two"
  out.out("!");
  EXPECT_EQ(cap.take(), " one\n two!\n");

  // An empty complete message still prints a line, which holds just the indent.
  out.out("");
  EXPECT_EQ(cap.take(), " \n");
  EXPECT_TRUE(out.reset());
  EXPECT_EQ(out.get_indent_level(), 0);
}

TEST(Formatted, ParentJobPrefixIsPaddedAndCached) {
  Capture cap;
  // In the expected prefix the number is padded to six characters and queue.3 to ten, and the long
  // item name is cut to its first 16 characters. Each line of a message gets the prefix.
  Plain out({.filehandle = cap.fd(),
             .parent = Output::ParentJob{"42", "queue", "3", "item-name", "a-very-long-item-name"}});
  out.out("one\ntwo");
  EXPECT_EQ(cap.take(),
            "[    42]|queue.3   |ia-very-long-item: one\n"
            "[    42]|queue.3   |ia-very-long-item: two\n");
}

TEST(Formatted, UnknownTypesArePrintedInAFrame) {
  Capture cap;
  Plain out({.filehandle = cap.fd()});
  // The pairs come out in the order given here; sorting by key would put done before msg.
  out.message("progress", Output::MessageMap{{"msg", "x"}, {"done", "3"}});
  out.message("progress", "half");
  EXPECT_EQ(cap.take(), "[progress] msg=x, done=3\n[progress] half\n");
}

TEST(Formatted, ColoursByTypeAndSource) {
  using F = Zembra::Output::Formatted;
  EXPECT_EQ(F::color_for_type("error", {}), F::COLOR_ERROR);
  EXPECT_EQ(F::color_for_type("fatal", {}), F::COLOR_ERROR);
  EXPECT_EQ(F::color_for_type("warn", {}), F::COLOR_WARN);
  EXPECT_EQ(F::color_for_type("success", {}), F::COLOR_SUCCESS);
  EXPECT_EQ(F::color_for_type("out", {}), "");
  // A source with a host colours even plain output, which has no colour otherwise.
  EXPECT_EQ(F::color_for_type("out", Output::Source(std::map<std::string, std::string>{{"host", "h"}})),
            F::COLOR_REMOTE);
}

TEST(HtmlOutput, EscapesEveryText) {
  Capture cap;
  // Markup characters are put into the job's fields, the message type, the keys and the values,
  // since each of them ends up in the page.
  HTML out({.filehandle = cap.fd(), .parent = Output::ParentJob{"7", "<q>", "1", "&", "\"x\""}});
  out.increase_indent_level();
  out.error("<script>alert('x')</script>");
  out.message("odd<type>", Output::MessageMap{{"k<", "v&"}});
  std::string html = cap.take();
  EXPECT_EQ(html.find("<script>"), std::string::npos) << html;
  EXPECT_EQ(html.find("<q>"), std::string::npos) << html;
  EXPECT_EQ(html.find("odd<type>"), std::string::npos) << html;
  EXPECT_NE(html.find("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"), std::string::npos) << html;
  EXPECT_NE(html.find("<span class=\"zembra-output-bold zembra-output-red\">"), std::string::npos) << html;
  EXPECT_NE(html.find("k&lt;=v&amp;"), std::string::npos) << html;
  // Browsers fold runs of ordinary spaces into one, so spacing has to appear as &nbsp; entities.
  EXPECT_NE(html.find("&nbsp;&nbsp;"), std::string::npos);
}

}  // namespace

// A message that cannot be written is remembered for the process (the
// command turns it into a failure): the first error number is kept.
TEST(OutputBase, AFailedWriteIsRemembered) {
  // An earlier test in this process may have left an error number, such as that of its broken
  // pipe, and the first one is kept until it is reset.
  Output::_reset_write_error();
  Capture cap;
  Output fine({.filehandle = cap.fd()});
  ASSERT_TRUE(fine.out("written"));
  EXPECT_EQ(Output::first_write_error(), 0);
  // /dev/full can be opened for writing, but each write to it fails with ENOSPC.
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  Plain lost({.filehandle = full});
  lost.success("lost on a full device");
  EXPECT_EQ(Output::first_write_error(), ENOSPC);
  ::close(full);
  // A write to a descriptor that is not open fails with EBADF, so reading ENOSPC afterwards shows
  // that a later error does not replace the first.
  Output closed({.filehandle = 1000});
  EXPECT_FALSE(closed.out("lost on a closed descriptor"));
  EXPECT_EQ(Output::first_write_error(), ENOSPC);  // the first one stays
  Output::_reset_write_error();
}
