#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "logging/finally.h"
#include "svcbounce/command.h"
#include "support/child_wait.h"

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

// A cleanup guard that lives in a function-local static (made after every
// module was initialised) must not run its body at the end of the process,
// whichever way the command leaves.
TEST(EndOfProcess, NoCleanupRunsInTheTeardown) {
  const char* marker = "/tmp/cleanup-ran-at-exit";
  const std::vector<std::vector<std::string>> ways_out = {
      {"svcbounce_sbfixture", "--bincheck"},  // the self-check ends the run at once
      {"svcbounce_sbfixture", "--basemem"},
      {"/x/svcbounce_sbfixture.old"},  // a refused name
  };
  for (const auto& words : ways_out) {
    SCOPED_TRACE(words.back());
    ::unlink(marker);
    pid_t pid = ::fork();
    if (pid == 0) {
      int null_fd = ::open("/dev/null", O_WRONLY);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      static Zembra::Finally guard{[marker] { ::close(::open(marker, O_WRONLY | O_CREAT, 0600)); }};
      std::vector<char*> argv;
      for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
      argv.push_back(nullptr);
      // As main does: its return value ends the process through exit.
      std::exit(Cmd::main_entry(int(words.size()), argv.data()));
    }
    std::optional<int> ended = Zembra::Test::wait_child(pid, "the run in a child");
    ASSERT_TRUE(ended);
    int st = *ended;
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_NE(::access(marker, F_OK), 0) << "the guard's body ran during the teardown";
  }
  ::unlink(marker);
}

// Each logged run is one line that a terminal shows as text: C0 and C1
// controls and bytes that are not well-formed UTF-8 are written as escapes;
// other characters pass.
TEST(InvocationLog, ControlCharactersAndStrayBytesAreEscaped) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\nb\rc\td\x1b[31m\x7f" "e", "a\\nb\\rc\\td\\x1b[31m\\x7f" "e"},
      {"plain [x] ü € 😀", "plain [x] ü € 😀"},
      {"8-bit CSI \x9b" "2J", "8-bit CSI \\x9b" "2J"},                  // a lone byte 0x9b
      {"C1 CSI \xc2\x9b" "2J", "C1 CSI \\xc2\\x9b" "2J"},           // U+009B, well-formed
      {"\xc2\x80 and \xc2\xa0", "\\xc2\\x80 and \xc2\xa0"},      // U+0080 escaped, U+00A0 not
      {"latin-1 \xe9t\xe9", "latin-1 \\xe9t\\xe9"},
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
      {"truncated \xe2\x82", "truncated \\xe2\\x82"},
      {"beyond \xf4\x90\x80\x80", "beyond \\xf4\\x90\\x80\\x80"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Cmd::escape_control_characters(in), out) << in;
}
