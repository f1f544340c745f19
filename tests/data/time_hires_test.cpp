/*
 * Checks the high-resolution clock readings and sleep against the system clocks. Elapsed time is
 * measured with the monotonic clock, so a change of the wall clock cannot disturb it.
 */
#include "data/time_hires.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>

#include "errors/exception.h"
#include "saferun/alarm.h"

namespace {

namespace H = Zembra::TimeHiRes;

double monotonic() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Does nothing, yet has to exist: the default action of SIGALRM ends the process, whereas a
// handler merely interrupts the sleep.
void on_alarm(int) {}

TEST(TimeHiRes, ClockReadingsAgreeWithTheSystemClock) {
  auto [s, us] = H::gettimeofday();
  EXPECT_GE(us, 0);
  EXPECT_LE(us, 999999);
  auto [s2, ns] = H::clock_gettime();
  EXPECT_GE(ns, 0);
  EXPECT_LE(ns, 999999999);
  // A second may turn over between the two readings, so a difference of one is accepted.
  EXPECT_LE(std::llabs(s2 - s), 1);
  double t = H::time();
  EXPECT_LE(std::fabs(t - static_cast<double>(::time(nullptr))), 1.5);
}

TEST(TimeHiRes, SleepWaitsItsFractionAndKeepsErrno) {
  errno = EACCES;
  double start = monotonic();
  EXPECT_EQ(H::sleep(0.05), 0.05);
  EXPECT_GE(monotonic() - start, 0.049);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(H::sleep(0), 0);
}

TEST(TimeHiRes, AnInterruptedSleepReturnsAtOnceWithTheLengthAskedFor) {
  double start = monotonic();
  double r;
  {
    Zembra::Alarm a(0.2, on_alarm);
    // The return value is 5 even when cut short, so the elapsed time below is what proves the
    // interruption.
    r = H::sleep(5);
  }
  EXPECT_EQ(r, 5);
  EXPECT_LT(monotonic() - start, 2.0);
}

TEST(TimeHiRes, BadLengthsAreRefusedByValue) {
  for (double bad : {-0.5, double(NAN), double(INFINITY)}) {
    try {
      H::sleep(bad);
      FAIL() << bad;
    } catch (const Zembra::Exception& e) {
      EXPECT_TRUE(e.isa("Zembra::Exception::InvalidParameter"));
      EXPECT_NE(e.to_string().find(e.get("value")), std::string::npos);
    }
  }
}

}  // namespace
