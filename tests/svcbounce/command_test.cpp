#include <gtest/gtest.h>

#include "svcbounce/command.h"

namespace Cmd = Zembra::SvcBounce::Command;

TEST(ProgramName, ActionAndServiceOrRefusal) {
  struct Case {
    std::string name;
    bool ok;
    std::string action, service;
  };
  const std::vector<Case> cases = {
      {"svcbounce_exim", true, "svcbounce_", "exim"},
      {"stopexim", true, "stop", "exim"},
      {"startexim", true, "start", "exim"},
      {"/usr/local/sbin/svcbounce_named", true, "svcbounce_", "named"},
      {"svcbounce_php-fpm_8", true, "svcbounce_", "php-fpm_8"},
      {"svcbounce_named.old", false, "", ""},
      {"restartexim", false, "", ""},
      {"xsvcbounce_exim", false, "", ""},
      {"svcbounce_", false, "", ""},
      {"svcbounce_exim\n", false, "", ""},
      {"svcbounce_ex\xffim", false, "", ""},
      {"svcbounce_a;b", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parts = Cmd::parse_program_name(c.name);
    ASSERT_EQ(parts.has_value(), c.ok);
    if (!parts) continue;
    EXPECT_EQ(parts->action, c.action);
    EXPECT_EQ(parts->service, c.service);
  }
}

TEST(ParentCommandLine, RunsOfUnprintableCharactersBecomeOneSeparator) {
  EXPECT_EQ(Cmd::cleaned_cmdline(std::string("a\0b  \0c\0", 9)), "a b c");
  EXPECT_EQ(Cmd::cleaned_cmdline(std::string("bash\0-x\0[fake] line\0", 21)), "bash -x (fake) line");
  EXPECT_EQ(Cmd::cleaned_cmdline("caf\xc3\xa9\tok"), "caf ok");
  EXPECT_EQ(Cmd::cleaned_cmdline("first\nsecond"), "first");
  EXPECT_EQ(Cmd::cleaned_cmdline(""), "unknown");
}
