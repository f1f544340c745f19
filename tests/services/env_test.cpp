#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "errors/time_local.h"
#include "os/timezones.h"
#include "services/env.h"

namespace Env = Zembra::Services::Env;

TEST(DaemonEnvironment, CleanedWithFixedValuesAndTheRootAsWorkingDirectory) {
  ::setenv("ZEMBRA_TEST_STRAY", "1", 1);
  ::setenv("LD_PRELOAD", "/tmp/evil.so", 1);
  ::setenv("TMP", "/tmp/x", 1);
  ::setenv("TEMP", "/tmp/y", 1);
  ::setenv("SVCBOUNCE", "7", 1);
  ::setenv("HOME", "/home/caller", 1);
  // What later steps of the run read survives.
  const char* kept[] = {"SVCBOUNCE_CHECKMODE_HEADER", "ZEMBRA_BASE_INSTALL", "ZEMBRA_RPM_LOCKED_IN_PARENT",
                        "ZEMBRA_PHPENGINE", "TERM", "LANG"};
  for (const char* k : kept) ::setenv(k, "kept", 1);
  ASSERT_EQ(::chdir("/tmp"), 0);

  Env::setup_env_for_starting_a_daemon();

  for (const char* gone : {"ZEMBRA_TEST_STRAY", "LD_PRELOAD", "TMP", "TEMP"}) EXPECT_EQ(::getenv(gone), nullptr) << gone;
  for (const char* k : kept) EXPECT_STREQ(::getenv(k), "kept") << k;
  EXPECT_STREQ(::getenv("SVCBOUNCE"), "1");
  EXPECT_STREQ(::getenv("HOME"), Env::kDaemonHome);
  EXPECT_STREQ(::getenv("USER"), "root");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_STREQ(cwd, "/");
}

// No zone can be worked out (no local-time file, no answer of the zone
// tool): the caller's TZ does not stay for the daemons.
TEST(DaemonEnvironment, NoComputedZoneLeavesNoCallersTz) {
  const std::string saved_localtime = Zembra::Time::Local::ETC_LOCALTIME;
  const std::string saved_tool = Zembra::Timezones::timedatectl;
  Zembra::Time::Local::ETC_LOCALTIME = "/nonexistent/localtime";
  Zembra::Timezones::timedatectl = "/bin/false";
  ::setenv("TZ", ":/etc/shadow", 1);
  ASSERT_FALSE(Zembra::Timezones::calculate_TZ_env().has_value());
  Env::setup_env_for_starting_a_daemon();
  EXPECT_EQ(::getenv("TZ"), nullptr);
  Zembra::Time::Local::ETC_LOCALTIME = saved_localtime;
  Zembra::Timezones::timedatectl = saved_tool;
}

// The caller's temporary directory, shell and login name never reach a
// daemon started as root; TMPDIR comes only from the server's own
// environment file, and only from one of root's that only root may write.
TEST(DaemonEnvironment, CallersTmpdirShellAndLognameAreGone) {
  const std::string saved_file = Env::SERVER_ENVIRONMENT_FILE;
  char tmpl[] = "/tmp/server-env.XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  Env::SERVER_ENVIRONMENT_FILE = dir + "/environment";
  struct Case {
    const char* label;
    const char* file;  // nullptr: no file
    mode_t mode;
    const char* tmpdir;  // expected TMPDIR, nullptr: unset
  };
  const Case cases[] = {
      {"no environment file", nullptr, 0644, nullptr},
      {"file without TMPDIR", "PATH=\"/usr/bin\"\nLANG=C\n", 0644, nullptr},
      {"the server's TMPDIR", "LANG=C\nTMPDIR=/var/tmp/server\n", 0644, "/var/tmp/server"},
      {"quoted, exported, last one wins", "TMPDIR=/first\nexport TMPDIR=\"/var/tmp/q\"\n", 0644, "/var/tmp/q"},
      {"a relative path is none", "TMPDIR=relative\n", 0644, nullptr},
      {"a file that others may write", "TMPDIR=/var/tmp/server\n", 0666, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ::unlink(Env::SERVER_ENVIRONMENT_FILE.c_str());
    if (c.file) {
      std::ofstream(Env::SERVER_ENVIRONMENT_FILE) << c.file;
      ::chmod(Env::SERVER_ENVIRONMENT_FILE.c_str(), c.mode);
    }
    ::setenv("TMPDIR", "/home/caller/tmp", 1);
    ::setenv("SHELL", "/home/caller/bin/shell", 1);
    ::setenv("LOGNAME", "caller", 1);
    Env::setup_env_for_starting_a_daemon();
    EXPECT_EQ(::getenv("SHELL"), nullptr);
    EXPECT_EQ(::getenv("LOGNAME"), nullptr);
    if (c.tmpdir) {
      EXPECT_STREQ(::getenv("TMPDIR"), c.tmpdir);
    } else {
      EXPECT_EQ(::getenv("TMPDIR"), nullptr);
    }
  }
  ::unlink(Env::SERVER_ENVIRONMENT_FILE.c_str());
  ::rmdir(dir.c_str());
  Env::SERVER_ENVIRONMENT_FILE = saved_file;
}
