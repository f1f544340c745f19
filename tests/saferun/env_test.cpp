/*
 * Checks which variables survive a cleaned environment and that PATH is replaced by a fixed safe
 * value. The tests change the environment of the test process itself, so the fixture saves it
 * beforehand and puts it back afterwards.
 */
#include "saferun/env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

extern "C" char** environ;

namespace Zembra::Env {
namespace {

// Sorted, because environ has no order that a test could compare against.
std::vector<std::string> env_names() {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string s(*e);
    out.push_back(s.substr(0, s.find('=')));
  }
  std::sort(out.begin(), out.end());
  return out;
}

class EnvTest : public ::testing::Test {
 protected:
  // Copies the strings, since the entries in environ may not outlive clearenv.
  void SetUp() override {
    for (char** e = environ; *e; ++e) saved_.emplace_back(*e);
  }
  void TearDown() override {
    ::clearenv();
    for (auto& s : saved_) {
      // Splits at the first equals sign only, so a value that contains one is restored whole.
      auto eq = s.find('=');
      ::setenv(s.substr(0, eq).c_str(), s.substr(eq + 1).c_str(), 1);
    }
  }
  std::vector<std::string> saved_;
};

TEST_F(EnvTest, CleanKeepsOnlySafeNamesWithTheirValues) {
  ::clearenv();
  ::setenv("LANG", "C.UTF-8", 1);
  ::setenv("TZ", "UTC", 1);
  ::setenv("LD_PRELOAD", "/tmp/evil.so", 1);
  ::setenv("IFS", "x", 1);
  clean_env();
  EXPECT_EQ(env_names(), (std::vector<std::string>{"LANG", "TZ"}));
  EXPECT_STREQ(::getenv("LANG"), "C.UTF-8");
}

TEST_F(EnvTest, KeepRemoveAndHttpPurge) {
  ::clearenv();
  for (const char* n : {"LANG", "EXTRA", "BOTH", "HTTP_COOKIE", "HTTP_AUTHORIZATION", "TERM"})
    ::setenv(n, "1", 1);
  // Removal wins over keeping, as BOTH shows, and http_purge drops the two HTTP_ names even though
  // they are listed in keep. LANG survives without being listed.
  clean_env({.keep = {"EXTRA", "BOTH", "HTTP_COOKIE", "HTTP_AUTHORIZATION"},
             .remove = {"BOTH", "TERM"},
             .http_purge = true});
  EXPECT_EQ(env_names(), (std::vector<std::string>{"EXTRA", "LANG"}));
}

TEST_F(EnvTest, SafePath) {
  ::setenv("PATH", "/tmp/evil:/usr/bin", 1);
  EXPECT_EQ(set_safe_path(), get_safe_path());
  EXPECT_EQ(std::string(::getenv("PATH")), get_safe_path());
  // Nothing from the old PATH is carried over.
  EXPECT_EQ(get_safe_path().find("/tmp"), std::string::npos);
  auto names = get_safe_env_var_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "PATH"), names.end());
}

}  // namespace
}  // namespace Zembra::Env
