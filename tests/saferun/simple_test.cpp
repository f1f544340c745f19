#include "saferun/simple.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "errors/exception.h"
#include "saferun/child_status.h"
#include "saferun/errors.h"

namespace Zembra::SafeRun {
namespace {

const std::vector<std::string> kBoth = {"/bin/sh", "-c", "echo one; echo two >&2; echo three"};

TEST(SafeRunSimple, StreamHandlingPerFunction) {
  struct Case {
    const char* name;
    std::optional<std::string> (*fn)(const std::vector<std::string>&);
    std::string expected;
  } cases[] = {
      {"saferun", Simple::saferun, "one\nthree\n"},
      {"saferunnoerror", Simple::saferunnoerror, "one\nthree\n"},
      {"saferunonlyerrors", Simple::saferunonlyerrors, "two\n"},
      {"saferunallerrors", Simple::saferunallerrors, "one\ntwo\nthree\n"},
      {"Errors::saferunallerrors", Errors::saferunallerrors, "one\ntwo\nthree\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.fn(kBoth).value_or("<unset>"), c.expected);
    EXPECT_EQ(last_child_status(), 0);
  }
  EXPECT_EQ(Simple::saferun({"/bin/sh", "-c", "echo x; exit 1"}).value_or(""), "x\n");
  EXPECT_EQ(last_child_status(), 256);
  EXPECT_EQ(Simple::saferun({"sh", "-c", "exit 127"}).value_or("<unset>"), "");
  EXPECT_EQ(last_child_status(), 127 << 8);
}

TEST(SafeRunSimple, LinesDropTrailingEmptyOnes) {
  EXPECT_EQ(Errors::saferunallerrors_lines({"/usr/bin/printf", "a\\nb\\n\\n"}),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Errors::_split_lines(std::string("x\n\ny")), (std::vector<std::string>{"x", "", "y"}));
  EXPECT_TRUE(Errors::saferunnoerror_lines({"/nonexistent"}).empty());
}

TEST(SafeRunSimple, ProgramsThatAreNotRun) {
  EXPECT_FALSE(Simple::saferun({"/nonexistent/program", "arg"}));
  EXPECT_EQ(last_child_status(), -1);
  EXPECT_FALSE(Simple::saferun({"no-such-program-anywhere"}));
  EXPECT_EQ(last_child_status(), -1);
  // One element with shell characters is refused before anything else.
  EXPECT_THROW(Simple::saferun({"/bin/echo hi; rm -rf /"}), Exception);
}

TEST(SafeRunSimple, PathBeforeASpaceIsTheOneTested) {
  // "/tmp/dir/tool extra" does not exist; "/tmp/dir/tool" is tested.  The
  // element is still run as one whole name, so the start itself fails.
  ::mkdir("/tmp/simple-dir", 0755);
  ::unlink("/tmp/simple-dir/tool");
  EXPECT_FALSE(Simple::saferun({"/tmp/simple-dir/tool extra", "x"}));
  EXPECT_EQ(last_child_status(), -1);
  FILE* f = ::fopen("/tmp/simple-dir/tool", "w");
  ASSERT_TRUE(f);
  ::fputs("#!/bin/sh\necho ran\n", f);
  ::fclose(f);
  ::chmod("/tmp/simple-dir/tool", 0755);
  EXPECT_EQ(Simple::saferun({"/tmp/simple-dir/tool"}).value_or(""), "ran\n");
  ::chmod("/tmp/simple-dir/tool", 0644);
  EXPECT_FALSE(Simple::saferun({"/tmp/simple-dir/tool"}));
}

TEST(SafeRunSimple, ChildEnvironmentLosesLoaderVariables) {
  ::setenv("LD_PRELOAD", "", 1);
  ::setenv("SIMPLE_KEPT", "1", 1);
  auto out = Simple::saferun({"/usr/bin/env"}).value_or("");
  EXPECT_EQ(out.find("LD_PRELOAD="), std::string::npos);
  EXPECT_NE(out.find("SIMPLE_KEPT=1"), std::string::npos);
  ::unsetenv("LD_PRELOAD");
  ::unsetenv("SIMPLE_KEPT");
}

}  // namespace
}  // namespace Zembra::SafeRun
