/*
 * Checks that an Alarm takes over the process's one real-time timer and SIGALRM handler while it
 * lives, and hands both back when it is destroyed. The tests look at the kernel's state through
 * current_handler and timer_left, not only at what the object reports. Time bounds are loose
 * because the clock runs on between calls.
 */
#include "saferun/alarm.h"

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "data/time_hires.h"
#include "errors/exception.h"

namespace {

using Zembra::Alarm;

// Signal handlers may interrupt the test at any point, so the counters use the type the language
// allows them to write.
volatile sig_atomic_t g_outer_hits = 0;
volatile sig_atomic_t g_inner_hits = 0;
void outer_handler(int) { g_outer_hits = g_outer_hits + 1; }
void inner_handler(int) { g_inner_hits = g_inner_hits + 1; }

// A null new action makes sigaction report the current one without changing it.
Alarm::Handler current_handler() {
  struct sigaction sa {};
  ::sigaction(SIGALRM, nullptr, &sa);
  return sa.sa_handler;
}

// On Linux alarm() and ITIMER_REAL share one timer, so this sees alarms set either way, with
// fractions of a second. It gives 0 when nothing is pending.
double timer_left() {
  struct itimerval v {};
  ::getitimer(ITIMER_REAL, &v);
  return static_cast<double>(v.it_value.tv_sec) + static_cast<double>(v.it_value.tv_usec) / 1e6;
}

// Each test starts with the outer handler in place and no alarm pending, and
// leaves the same, so a stray alarm never ends the test binary.
class AlarmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction sa {};
    sa.sa_handler = outer_handler;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGALRM, &sa, &saved_);
    ::alarm(0);
    g_outer_hits = 0;
    g_inner_hits = 0;
  }
  void TearDown() override {
    ::alarm(0);
    ::sigaction(SIGALRM, &saved_, nullptr);
  }
  struct sigaction saved_ {};
};

TEST_F(AlarmTest, SuspendsTheOuterAlarmAndGivesItBackWithItsHandler) {
  ::alarm(1000);
  {
    Alarm inner(600, inner_handler);
    EXPECT_EQ(inner.previous_alarm_time_left(), 1000);
    EXPECT_EQ(current_handler(), &inner_handler);
    EXPECT_NEAR(timer_left(), 600, 1.5);
    EXPECT_EQ(inner.get_length(), 600);
    EXPECT_EQ(inner.get_remaining(), 600);
  }
  EXPECT_EQ(current_handler(), &outer_handler);
  EXPECT_NEAR(timer_left(), 1000, 1.5);
  EXPECT_EQ(g_inner_hits, 0);
}

// Of the outer 5 seconds about 2.1 are used up inside the block, so close to 3 remain. The result
// may be rounded, but never above 3.
TEST_F(AlarmTest, TheOuterAlarmIsShortenedByTheTimeSpent) {
  ::alarm(5);
  {
    Alarm inner(600);
    Zembra::TimeHiRes::sleep(2.1);
  }
  EXPECT_NEAR(timer_left(), 3, 1.01);
  EXPECT_LE(timer_left(), 3.0);
}

// The outer second passes while the inner alarm is in charge, so its handler has not run yet. It
// is re-armed with at most one second, because a length of 0 would cancel it.
TEST_F(AlarmTest, AnOuterAlarmThatRanOutMeanwhileFiresOneSecondLater) {
  ::alarm(1);
  {
    Alarm inner(600);
    Zembra::TimeHiRes::sleep(1.2);
  }
  double left = timer_left();
  EXPECT_GT(left, 0.0);
  EXPECT_LE(left, 1.0);
  EXPECT_EQ(g_outer_hits, 0);
}

TEST_F(AlarmTest, AFractionalLengthUsesTheIntervalTimerAndFiresTheHandler) {
  {
    Alarm inner(0.3, inner_handler);
    double left = timer_left();
    EXPECT_GT(left, 0.0);
    EXPECT_LT(left, 0.31);
    Zembra::TimeHiRes::sleep(3);  // ended early by the alarm
  }
  EXPECT_EQ(g_inner_hits, 1);
  EXPECT_EQ(timer_left(), 0.0);  // nothing was pending before: nothing re-armed
  EXPECT_EQ(current_handler(), &outer_handler);
}

// set returns the seconds left on the alarm it replaces: 0 at first, then about 50 when 20
// replaces 50.
TEST_F(AlarmTest, WithoutAHandlerOnlyTheAlarmChangesAndSetReturnsWhatWasLeft) {
  Alarm a;
  EXPECT_EQ(current_handler(), &outer_handler);
  EXPECT_EQ(timer_left(), 0.0);
  EXPECT_EQ(a.set(50), 0);
  EXPECT_NEAR(a.set(20), 50, 1.01);
  EXPECT_EQ(a.get_length(), 20);
}

TEST_F(AlarmTest, BadLengthsAreRefusedByValueAndChangeNothing) {
  for (double bad : {-1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     1e20}) {
    // The handler is passed along with the bad length, so finding outer_handler in place
    // afterwards shows that a refused length installs nothing.
    try {
      Alarm a(bad, inner_handler);
      FAIL() << "took " << bad;
    } catch (const Zembra::Exception& e) {
      EXPECT_TRUE(e.isa("Zembra::Exception::InvalidParameter"));
      EXPECT_FALSE(e.get("value").empty());
      // The message must quote the same text that the exception keeps in its "value" field.
      EXPECT_NE(e.to_string().find(e.get("value")), std::string::npos);
    }
    EXPECT_EQ(current_handler(), &outer_handler);
  }
  Alarm a;
  EXPECT_THROW(a.set(-3), Zembra::Exception);
}

}  // namespace
