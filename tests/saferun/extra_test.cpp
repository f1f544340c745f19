/*
 * Checks the additions that Extra makes to a plain run: buffers, a line logger and chosen
 * environment variables. Child output is cut into lines, and each line goes to the logger before
 * it reaches a buffer. The two write handles behind such callbacks are tested first on their own,
 * and the later tests start real child processes.
 */
#include "saferun/extra.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "errors/exception.h"
#include "saferun/io_callback_write_line.h"

namespace Zembra::SafeRun {
namespace {

// Text is held back until its newline arrives, so "ab" and "c" come out together as "abc\n". clear
// and close pass on an unfinished rest without adding a newline.
TEST(IOCallbackWriteLine, PassesCompleteLinesAndClearsTheRest) {
  std::vector<std::string> got;
  IOCallbackWriteLine h([&](const std::string& l) { got.push_back(l); });
  h.write("ab");
  EXPECT_TRUE(got.empty());
  h.write("c\nd");
  EXPECT_EQ(got, (std::vector<std::string>{"abc\n"}));
  EXPECT_EQ(h.clear(), 1);
  EXPECT_EQ(got, (std::vector<std::string>{"abc\n", "d"}));
  h.write("x\ny\nz");
  h.close();
  EXPECT_EQ(got, (std::vector<std::string>{"abc\n", "d", "x\n", "y\n", "z"}));
  // The handle has no descriptor behind it, so it reports -1.
  EXPECT_EQ(h.fileno(), -1);
}

// Length is cut to what is left after the offset, and a negative offset counts from the end.
// Length 10 at offset 3 writes "lo", and length 1 at offset -2 writes the second "l". Offsets
// beyond either end and negative lengths throw.
TEST(CallbackWrite, SystemWriteLengthAndOffsetRules) {
  std::string got;
  Ext::IO::Callback::Write w([&](std::string_view p) { got.append(p); });
  EXPECT_EQ(w.syswrite("hello"), 5u);
  EXPECT_EQ(w.syswrite("hello", 2), 2u);
  EXPECT_EQ(w.syswrite("hello", 10, 3), 2u);
  EXPECT_EQ(w.syswrite("hello", 1, -2), 1u);
  EXPECT_EQ(w.syswrite("hello", 3, 5), 0u);  // offset at the end writes nothing
  EXPECT_EQ(got, "hellohelol");
  EXPECT_THROW(w.syswrite("hello", 1, 6), std::invalid_argument);
  EXPECT_THROW(w.syswrite("hello", 1, -6), std::invalid_argument);
  EXPECT_THROW(w.syswrite("hello", -1), std::invalid_argument);
  w.printf("{}-{}", 1, 2);
  EXPECT_EQ(got, "hellohelol1-2");
}

// The pause keeps the output from arriving in one piece, and printf leaves the last error line
// without a newline.
const std::vector<std::string> kScript = {
    "-c", "echo out1; echo err1 >&2; sleep 0.05; echo out2; printf 'err-last' >&2"};

TEST(SafeRunExtra, BufferCollectsBothStreamsWithTheLastUnendedLine) {
  std::string all;
  Extra r({{.program = "/bin/sh", .args = kScript}, {}, {}, &all});
  EXPECT_EQ(r.CHILD_ERROR(), 0);
  EXPECT_NE(all.find("out1\n"), std::string::npos);
  EXPECT_NE(all.find("err1\n"), std::string::npos);
  EXPECT_NE(all.find("out2\n"), std::string::npos);
  EXPECT_EQ(all.substr(all.size() - 8), "err-last");
  // The output went to the buffer, so asking the object for it throws instead of returning an
  // empty string.
  EXPECT_THROW(r.stdout(), Exception);
}

TEST(SafeRunExtra, BufferIsTheDefaultOfTheStreamBuffersAndLoggerComesFirst) {
  std::string all, out;
  std::vector<std::string> log;
  ExtraOptions o;
  o.program = "/bin/sh";
  o.args = kScript;
  o.buffer = &all;
  // Standard output has its own buffer now, so the general one receives only the error stream.
  o.stdout_buffer = &out;
  // Records the state of both buffers at the moment of each call, which lets the loop below check
  // the order.
  o.logger = [&](const std::string& line) { log.push_back(line + "|" + all + "|" + out); };
  Extra r(std::move(o));
  EXPECT_EQ(out, "out1\nout2\n");
  EXPECT_EQ(all, "err1\nerr-last");
  ASSERT_EQ(log.size(), 4u);
  for (const auto& entry : log) {
    // When the logger sees a line, no buffer holds it yet.
    auto line = entry.substr(0, entry.find('|'));
    auto rest = entry.substr(entry.find('|') + 1);
    EXPECT_EQ(rest.find(line), std::string::npos) << entry;
  }
}

TEST(SafeRunExtra, LoggerWithAnExplicitStreamIsRefused) {
  // A descriptor given by the caller receives the output directly, which leaves the logger nothing
  // to read. The two options are therefore refused together, and the message names the stream.
  int null_fd = 1;
  ExtraOptions o;
  o.program = "/bin/true";
  o.stdout_ = Descriptor{null_fd};
  o.logger = [](const std::string&) {};
  try {
    Extra r(std::move(o));
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.kind(), "InvalidParameter");
    EXPECT_NE(e.to_string_no_id().find("stdout"), std::string::npos);
  }
}

TEST(SafeRunExtra, EnvsReachTheCleanedEnvironment) {
  ::setenv("EXTRA_CARRIED", "v1", 1);
  ::unsetenv("EXTRA_UNSET");
  // Setting before_exec, even to an empty function, selects the fork path. Both ways of starting a
  // child must build the same environment.
  for (bool fork_path : {false, true}) {
    SCOPED_TRACE(fork_path ? "fork" : "spawn");
    ExtraOptions o;
    o.program = "/usr/bin/env";
    o.envs = std::vector<std::string>{"EXTRA_CARRIED", "EXTRA_UNSET"};
    if (fork_path) o.before_exec = [] {};
    Extra r(std::move(o));
    EXPECT_NE(r.stdout().find("EXTRA_CARRIED=v1\n"), std::string::npos);
    // A listed variable that is not set reaches the child as an empty one, not as a missing one.
    EXPECT_NE(r.stdout().find("EXTRA_UNSET=\n"), std::string::npos);
  }
  ExtraOptions m;
  m.program = "/usr/bin/env";
  // A map supplies the values itself, while a list or a single string names variables to copy from
  // this process.
  m.envs = std::map<std::string, std::string>{{"GIVEN", "g"}};
  EXPECT_NE(Extra(std::move(m)).stdout().find("GIVEN=g\n"), std::string::npos);
  ExtraOptions one;
  one.program = "/usr/bin/env";
  one.envs = std::string("EXTRA_CARRIED");
  EXPECT_NE(Extra(std::move(one)).stdout().find("EXTRA_CARRIED=v1\n"), std::string::npos);
  ::unsetenv("EXTRA_CARRIED");
}

TEST(SafeRunExtra, AThrowingHookStopsTheRunAndTheChildIsReaped) {
  ExtraOptions o;
  o.program = "/bin/sh";
  // With exec, sleep takes the place of the shell, so there is one long-running child to end and
  // no grandchild.
  o.args = {"-c", "echo boom; exec sleep 30"};
  o.logger = [](const std::string&) { throw std::runtime_error("hook failed"); };
  EXPECT_THROW(Extra(std::move(o)), std::runtime_error);
  int st;
  // A result of -1 means there is no child left at all. A child still running would give 0.
  EXPECT_EQ(::waitpid(-1, &st, WNOHANG), -1);
}

}  // namespace
}  // namespace Zembra::SafeRun
