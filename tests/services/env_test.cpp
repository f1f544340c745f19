#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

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
