/*
 * Checks how the current zone is read from and written to the local-time file, and when the cached
 * list of zones is believed or built again. The tests work on the very paths the library names, so
 * they replace the local-time file, the cache file and the clock file of the root they run in. The
 * fixture clears the library's caches and removes the local-time file before each test. A test
 * then plants a link, a copy or a cache file and compares the library's answer.
 */
#include "os/timezones.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>

#include "errors/time_local.h"

namespace {

namespace fs = std::filesystem;
namespace Tz = Zembra::Timezones;

class Timezones : public ::testing::Test {
 protected:
  // The cache file's directory is made here because std::ofstream creates a file but not its
  // parent. fs::remove just returns false when the file is missing, so a fresh root works too.
  void SetUp() override {
    Tz::clear_caches();
    fs::create_directories(fs::path(Tz::timezones_cachefile).parent_path());
    fs::remove(Zembra::Time::Local::ETC_LOCALTIME);
  }
  static void link_to(const std::string& zone) {
    // create_symlink fails if the path exists, so the old entry goes first; fs::remove takes away
    // the link and leaves the zone file it points to.
    fs::remove(Zembra::Time::Local::ETC_LOCALTIME);
    fs::create_symlink(Tz::timezonedir + "/" + zone, Zembra::Time::Local::ETC_LOCALTIME);
  }
  // Moves both timestamps of the cache file into the past, so lifetimes can be tested without
  // waiting. A failed ASSERT returns from this helper only, and the calling test goes on.
  static void age_cache(long seconds) {
    struct timeval tv[2];
    tv[0].tv_sec = tv[1].tv_sec = time(nullptr) - seconds;
    tv[0].tv_usec = tv[1].tv_usec = 0;
    ASSERT_EQ(utimes(Tz::timezones_cachefile.c_str(), tv), 0);
  }
};

TEST_F(Timezones, ZoneFromTheLocalTimeLink) {
  // Debian links posix/Europe to ../Europe; make it a real directory, as
  // other distributions have it (this root is thrown away).
  const std::string posix = Tz::timezonedir + "/posix";
  // remove_all deletes links without following them, so the Europe directory that the copies below
  // come from stays whole.
  fs::remove_all(posix);
  fs::create_directories(posix + "/Europe");
  fs::create_directories(posix + "/America");
  fs::copy_file(Tz::timezonedir + "/Europe/Paris", posix + "/Europe/Paris");
  fs::copy_file(Tz::timezonedir + "/America/New_York", posix + "/America/New_York");
  struct Case { const char* target; bool noposix; const char* zone; };
  // The Etc/ prefix is dropped from the answer, while posix/ is kept unless noposix is set.
  const Case cases[] = {
      {"Europe/Berlin", false, "Europe/Berlin"},
      {"Etc/GMT+5", false, "GMT+5"},
      {"posix/Europe/Paris", false, "posix/Europe/Paris"},
      {"posix/Europe/Paris", true, "Europe/Paris"},
  };
  for (const auto& c : cases) {
    link_to(c.target);
    EXPECT_EQ(Tz::get_current_timezone(c.noposix), c.zone) << c.target;
  }
  link_to("posix/America/New_York");
  EXPECT_EQ(Tz::calculate_TZ_env(), "America/New_York");
}

TEST_F(Timezones, DanglingRelativeLinkIsReadFromItsOwnDirectory) {
  // The working directory must not matter.
  struct Elsewhere {
    // Initialised before the constructor's body runs, so it holds the directory from before the
    // move; the destructor goes back there before it deletes the one it stood in.
    fs::path cwd = fs::current_path();
    Elsewhere() {
      fs::create_directories("/tmp/tz-elsewhere/deeper");
      fs::current_path("/tmp/tz-elsewhere/deeper");
    }
    ~Elsewhere() {
      fs::current_path(cwd);
      fs::remove_all("/tmp/tz-elsewhere");
    }
  } elsewhere;
  const std::string dir = fs::path(Zembra::Time::Local::ETC_LOCALTIME).parent_path().string();
  struct Case { const char* target; std::string zone; };
  // A target below zoneinfo gives the part after it. Any other target gives its full path,
  // resolved from the link's directory: with /etc/localtime, ../no-zones/Mars/Olympus becomes
  // /no-zones/Mars/Olympus. lexically_normal works on the text alone, which suits a target that
  // does not exist.
  const Case cases[] = {
      {"../usr/share/zoneinfo/Mars/Olympus", "Mars/Olympus"},
      {"../no-zones/Mars/Olympus", fs::path(dir + "/../no-zones/Mars/Olympus").lexically_normal().string()},
      {"zq-missing-zone", dir + "/zq-missing-zone"},
  };
  for (const auto& c : cases) {
    fs::remove(Zembra::Time::Local::ETC_LOCALTIME);
    fs::create_symlink(c.target, Zembra::Time::Local::ETC_LOCALTIME);
    EXPECT_EQ(Tz::get_current_timezone(), c.zone) << c.target;
  }
}

TEST_F(Timezones, ZoneFromACopiedLocalTimeFile) {
  // A regular file has no link target to take the name from; content that matches no zone gives
  // the default.
  fs::copy_file(Tz::timezonedir + "/Asia/Kolkata", Zembra::Time::Local::ETC_LOCALTIME);
  EXPECT_EQ(Tz::get_current_timezone(), "Asia/Kolkata");
  fs::remove(Zembra::Time::Local::ETC_LOCALTIME);
  std::ofstream(Zembra::Time::Local::ETC_LOCALTIME) << "not a zone";
  EXPECT_EQ(Tz::get_current_timezone(), Tz::kDefaultZone);
}

TEST_F(Timezones, CacheFileLifetime) {
  // Mars/Olympus is in no zone database, so finding it proves that the answer came from this file.
  std::ofstream(Tz::timezones_cachefile) << "UTC\nMars/Olympus\n";
  age_cache(Tz::kCacheLifetime - 100);
  EXPECT_EQ(Tz::gettimezones(), (std::vector<std::string>{"UTC", "Mars/Olympus"}));
  Tz::clear_caches();
  std::ofstream(Tz::timezones_cachefile) << "UTC\nMars/Olympus\n";
  // Writing the file has renewed its time, so it is aged again. An age of exactly kCacheLifetime
  // is already too old for gettimezones.
  age_cache(Tz::kCacheLifetime);
  EXPECT_TRUE(Tz::is_valid("Mars/Olympus"));  // is_valid still trusts it
  const auto& rebuilt = Tz::gettimezones();   // gettimezones does not
  EXPECT_EQ(std::count(rebuilt.begin(), rebuilt.end(), "Mars/Olympus"), 0);
  EXPECT_EQ(std::count(rebuilt.begin(), rebuilt.end(), "Europe/Berlin"), 1);
  EXPECT_EQ(std::count(rebuilt.begin(), rebuilt.end(), "UTC"), 1);
}

TEST_F(Timezones, CacheWithoutTheDefaultZoneIsRebuilt) {
  // The file is new enough but lacks UTC, which is enough to reject it; the rebuilt list ends with
  // UTC and is written back in the same order.
  std::ofstream(Tz::timezones_cachefile) << "Europe/Berlin\n";
  const auto& zones = Tz::gettimezones();
  EXPECT_GT(zones.size(), 100u);
  EXPECT_EQ(zones.back(), "UTC");
  std::ifstream in(Tz::timezones_cachefile);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, zones.front());
}

TEST_F(Timezones, ClockFileIsRewrittenWholeWithOneZoneValue) {
  // The OS layer's own answer comes back when the test ends, whatever the
  // order the tests run in.
  struct RestoreHook {
    std::string (*saved)() = Tz::setup_tz_method_hook;
    ~RestoreHook() { Tz::setup_tz_method_hook = saved; }
  } restore;
  Tz::setup_tz_method_hook = [] { return std::string(Tz::kMethodSysconfig); };
  fs::create_directories(fs::path(Tz::clock_file).parent_path());
  // Both zone lines take the new value, the lower-case one with its key in capitals, while the
  // comment and the UTC line keep their places.
  std::ofstream(Tz::clock_file) << "# clock\nZONE=\"Europe/Paris\"\nUTC=true\nzone=old\n";
  Tz::set("Mars/Olympus");  // not a zone: nothing changes
  EXPECT_FALSE(fs::exists(Zembra::Time::Local::ETC_LOCALTIME));
  Tz::set("Asia/Tokyo");
  std::ifstream in(Tz::clock_file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "# clock\nZONE=\"Asia/Tokyo\"\nUTC=true\nZONE=\"Asia/Tokyo\"\n");
  EXPECT_TRUE(fs::is_symlink(Zembra::Time::Local::ETC_LOCALTIME));
  EXPECT_EQ(Tz::get_current_timezone(), "Asia/Tokyo");
  // Without a clock file, set() creates one that holds just the zone line.
  fs::remove(Tz::clock_file);
  Tz::set("Europe/Berlin");
  std::ifstream in2(Tz::clock_file);
  std::string text2((std::istreambuf_iterator<char>(in2)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text2, "ZONE=\"Europe/Berlin\"\n");
}

}  // namespace
