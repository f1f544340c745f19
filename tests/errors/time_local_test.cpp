#include "errors/time_local.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "errors/exception.h"

namespace {

namespace L = Zembra::Time::Local;

// Sets TZ for the life of the object and resets the caches on both ends.
class Zone {
 public:
  explicit Zone(const char* tz) {
    const char* old = std::getenv("TZ");
    if (old) old_ = old;
    had_ = old != nullptr;
    ::setenv("TZ", tz, 1);
    L::_clear_caches();
  }
  ~Zone() {
    if (had_) ::setenv("TZ", old_.c_str(), 1);
    else ::unsetenv("TZ");
    L::_clear_caches();
  }

 private:
  std::string old_;
  bool had_ = false;
};

int64_t utc(int y, int mon, int d, int h, int m) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = m;
  return static_cast<int64_t>(::timegm(&tm));
}

struct OffsetCase {
  const char* tz;
  int64_t when;
  const char* offset;
  const char* stamp;
};

TEST(TimeLocal, OffsetsAreRightForEveryZoneAcrossDayAndMonthBoundaries) {
  const OffsetCase cases[] = {
      // Local date a day (and a month) ahead of UTC.
      {"Asia/Kolkata", utc(2026, 1, 31, 20, 0), "+0530", "2026-02-01 01:30:00 +0530"},
      {"Pacific/Chatham", utc(2026, 6, 30, 12, 0), "+1245", "2026-07-01 00:45:00 +1245"},
      {"Pacific/Chatham", utc(2026, 12, 31, 11, 0), "+1345", "2027-01-01 00:45:00 +1345"},
      // Local date a day (and a month) behind UTC.
      {"America/New_York", utc(2026, 11, 1, 2, 0), "-0400", "2026-10-31 22:00:00 -0400"},
      {"America/New_York", utc(2027, 1, 1, 3, 0), "-0500", "2026-12-31 22:00:00 -0500"},
      {"America/St_Johns", utc(2026, 3, 1, 2, 0), "-0330", "2026-02-28 22:30:00 -0330"},
      // Offsets west of UTC by less than an hour or by quarter hours.
      {"ZZZ+0:30", utc(2026, 5, 1, 0, 10), "-0030", "2026-04-30 23:40:00 -0030"},
      {"ZZZ+3:45", utc(2026, 5, 1, 1, 0), "-0345", "2026-04-30 21:15:00 -0345"},
      {"UTC", utc(2026, 1, 1, 0, 0), "+0000", "2026-01-01 00:00:00 +0000"},
  };
  for (const OffsetCase& c : cases) {
    Zone zone(c.tz);
    EXPECT_EQ(L::get_server_offset_as_offset_string(c.when), c.offset) << c.tz;
    EXPECT_EQ(L::localtime2timestamp(c.when), c.stamp) << c.tz;
  }
}

TEST(TimeLocal, ServerOffsetInSecondsKeepsTheSignOfSmallWesternOffsets) {
  struct {
    const char* tz;
    long seconds;
  } cases[] = {{"Asia/Kolkata", 19800}, {"ZZZ+0:30", -1800}, {"ZZZ+3:45", -13500}, {"UTC", 0}, {"ZZZ-13:45", 49500}};
  for (auto& c : cases) {
    Zone zone(c.tz);
    EXPECT_EQ(L::get_server_offset_in_seconds(), c.seconds) << c.tz;
  }
  EXPECT_EQ(L::offset_string_from_minutes(-30), "-0030");
  EXPECT_EQ(L::offset_string_from_minutes(-570), "-0930");
  EXPECT_EQ(L::offset_string_from_minutes(825), "+1345");
}

TEST(TimeLocal, StampsAreCachedPerSecondAndDelimiter) {
  Zone zone("UTC");
  int64_t t = utc(2026, 3, 4, 5, 6);
  std::string a = L::localtime2timestamp(t);
  ::setenv("TZ", "Asia/Kolkata", 1);  // the cache check looks at nothing else
  EXPECT_EQ(L::localtime2timestamp(t, ""), a);
  std::string b = L::localtime2timestamp(t, "T");
  EXPECT_EQ(b, "2026-03-04T10:36:00 +0530");
  EXPECT_EQ(L::localtime2timestamp(t, "T"), b);
  // 0 is now.
  std::string now = L::localtime2timestamp(0);
  EXPECT_EQ(now.size(), std::string("2026-03-04 10:36:00 +0530").size());
}

TEST(TimeLocal, TheServerOffsetFollowsTheLocalTimeLink) {
  std::string saved = L::ETC_LOCALTIME;
  char dir[] = "/tmp/localtime.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string link = std::string(dir) + "/localtime";
  ASSERT_EQ(::symlink("/usr/share/zoneinfo/Asia/Kolkata", link.c_str()), 0);
  L::ETC_LOCALTIME = link;
  {
    Zone zone("Asia/Kolkata");
    EXPECT_EQ(L::get_server_offset_as_offset_string(), "+0530");
    ::setenv("TZ", "UTC", 1);
    EXPECT_EQ(L::get_server_offset_as_offset_string(), "+0530");  // cached: the link is unchanged
    EXPECT_EQ(L::get_server_offset_in_seconds(), 19800);
    ::unlink(link.c_str());
    ASSERT_EQ(::symlink("/usr/share/zoneinfo/UTC", link.c_str()), 0);
    EXPECT_EQ(L::get_server_offset_as_offset_string(), "+0000");
    EXPECT_EQ(L::get_server_offset_in_seconds(), 0);
  }
  L::ETC_LOCALTIME = saved;
  ::unlink(link.c_str());
  ::rmdir(dir);
}

TEST(TimeLocal, BadInputIsRefusedByValue) {
  try {
    L::localtime2timestamp(utc(2026, 1, 1, 0, 0), "\n");
    FAIL();
  } catch (const Zembra::Exception& e) {
    EXPECT_TRUE(e.isa("Zembra::Exception::InvalidParameter"));
    EXPECT_EQ(e.get("value"), "\n");
  }
  try {
    L::localtime2timestamp(INT64_MAX);
    FAIL();
  } catch (const Zembra::Exception& e) {
    EXPECT_TRUE(e.isa("Zembra::Exception::InvalidParameter"));
    EXPECT_NE(e.to_string().find(std::to_string(INT64_MAX)), std::string::npos);
  }
}

}  // namespace
