/*
 * Checks how a service's enable file and minimum idle timeout set its dormant delay, and when it
 * is told to go dormant. Each test starts from an emptied directory, and files are written before
 * the Dormant object meant to see them is built.
 */
#include "services/dormant.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using Zembra::Services::Dormant;

class DormantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(Dormant::DORMANT_SERVICES_DIR);
    fs::create_directories(Dormant::DORMANT_SERVICES_DIR);
  }
  static void enable(const std::string& service, const std::string& first_line) {
    std::ofstream(Dormant::DORMANT_SERVICES_DIR + "/" + service + Dormant::kEnableSuffix) << first_line;
  }
};

TEST_F(DormantTest, EnableFileSetsTheDelay) {
  struct Case { const char* line; double minutes; };
  // Empty, zero or non-numeric text still enables the service, with the 10-minute delay.
  for (const Case& c : {Case{"3\n", 2}, Case{"1\n", 10}, Case{"0", 10}, Case{"", 10}, Case{"junk", 10}}) {
    enable("mydaemon", c.line);
    Dormant d({"mydaemon", std::nullopt});
    EXPECT_EQ(d.go_dormant_in_n_minutes(), c.minutes) << c.line;
    EXPECT_EQ(d.is_enabled(), 1);
  }
}

TEST_F(DormantTest, MinimumIdleTimeoutRaisesTheDelayOnce) {
  // The minimum is given in seconds: 300 / 60 gives 5 minutes.
  Dormant d({"zqsrvd", 300});
  EXPECT_EQ(d.go_dormant_in_n_minutes(), 5);
  EXPECT_EQ(d.idle_timeout(), 30);
  EXPECT_EQ(d._ensure_dormant_time_will_not_prematurely_killoff_children({"zqsrvd", 300}), 1);
}

TEST_F(DormantTest, ShouldGoDormantOnlyWhenEnabled) {
  Dormant off({"spamd", std::nullopt});
  // The oldest possible connection leaves only the missing enable file to explain the empty
  // answer.
  off.set_last_connection(0);
  EXPECT_FALSE(off.should_go_dormant().has_value());

  enable("spamd", "");
  std::ofstream(Dormant::DORMANT_SERVICES_DIR + "/" + Dormant::kTestModeFile) << "";
  Dormant on({"spamd", std::nullopt});
  EXPECT_EQ(on.idle_timeout(), 5);
  // Fifteen seconds exceeds the test-mode idle timeout of 5.
  on.set_last_connection(std::time(nullptr) - 15);
  EXPECT_EQ(on.should_go_dormant(), true);
  on.got_an_active_connection();
  EXPECT_EQ(on.should_go_dormant(), false);
  EXPECT_THROW(Dormant({"", std::nullopt}), std::invalid_argument);
}

}  // namespace
