/*
 * Checks lookups in JSON cache files against the times of the cache and of what it stands for. The
 * fixture writes a cache file and sets its time by hand, so each test decides which side is newer.
 * Parsed caches, and failures to load one, stay in memory, so a test that rewrites a file must
 * call clearcache before the change is seen.
 */
#include "config/global_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>

namespace {

namespace GC = Zembra::GlobalCache;

constexpr const char* kDir = "/tmp/global-cache";

void write_file(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::ofstream(path, std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

void set_mtime(const std::string& path, time_t t) {
  timespec times[2] = {{t, 0}, {t, 0}};
  // A failed assertion here leaves only this helper; the calling test goes on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

class GlobalCache : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(kDir, 0755);
    // Must come before any _cache_file call, since the tests expect their cache files in this
    // directory.
    GC::default_product_dir(kDir);
    GC::clearcache();
    now_ = ::time(nullptr);
  }
  // The cache file of `name` with this JSON, written at `mtime`.
  std::string cache(const std::string& name, const std::string& json, time_t mtime) {
    std::string path = GC::_cache_file(name);
    write_file(path, json);
    set_mtime(path, mtime);
    return path;
  }
  time_t now_;
};

TEST_F(GlobalCache, DataNeedsACacheStrictlyNewerThanTheMinimum) {
  cache("roles", R"({"data":{"db":"mysql","n":3}})", now_ - 100);
  EXPECT_EQ(GC::data("roles", "db")->to_text(), "mysql");
  EXPECT_EQ(GC::data("roles", "n", now_ - 101)->to_text(), "3");
  // A minimum equal to the cache's own time refuses it; one second less, as above, accepts it.
  EXPECT_FALSE(GC::data("roles", "n", now_ - 100));
  EXPECT_FALSE(GC::data("roles", "absent"));
  EXPECT_EQ(GC::get_cache_mtime("roles"), now_ - 100);
}

TEST_F(GlobalCache, MissingAndBadFilesFallBackAndAreNotLookedForAgain) {
  ::unlink(GC::_cache_file("later").c_str());
  EXPECT_FALSE(GC::data("later", "x"));
  cache("later", R"({"data":{"x":"1"}})", now_ - 10);
  EXPECT_FALSE(GC::data("later", "x"));  // not seen before clearcache
  GC::clearcache();
  EXPECT_TRUE(GC::data("later", "x"));

  for (const char* bad : {"not json", R"({"data":{"x":)", R"(["data"])", ""}) {
    // The same name is used for each bad text, so without clearcache the later rounds would only
    // repeat the first remembered failure.
    cache("bad", bad, now_ - 10);
    GC::clearcache();
    EXPECT_FALSE(GC::data("bad", "x")) << bad;
    EXPECT_FALSE(GC::get_cache_mtime("bad")) << bad;
  }
  // A name that is no plain file name never reaches the file system.
  EXPECT_EQ(GC::_cache_file("../etc/passwd"), "");
  EXPECT_FALSE(GC::data("../etc/passwd", "x"));
}

TEST_F(GlobalCache, CommandsRunWhenTheProgramIsNewerThanTheCache) {
  const std::string prog = std::string(kDir) + "/tool";
  write_file(prog, "#!/bin/sh\necho live\n", 0755);
  set_mtime(prog, now_ - 1000);
  // Program and arguments form one key joined by the byte 0x1f. The doubled backslash leaves the
  // escape for the JSON parser to decode.
  const std::string key = prog + "\\u001f" + "-x";  // the separator, escaped in JSON
  const std::string json = "{\"command\":{\"" + key + "\":\"cached\\n\"}}";
  cache("cmds", json, now_ - 10);
  // The program's change time is now (chmod above): newer than the cache.
  EXPECT_EQ(GC::cachedcommand("cmds", {prog, "-x"}), "live\n");
  // Five seconds ahead puts the cache past the program's change time, which set_mtime cannot move
  // back.
  cache("cmds", json, now_ + 5);
  GC::clearcache();
  EXPECT_EQ(GC::cachedcommand("cmds", {prog, "-x"}), "cached\n");
  EXPECT_EQ(GC::cachedcommand("cmds", {prog, "-y"}), "live\n");  // not in the cache

  EXPECT_EQ(GC::cachedmcommand("cmds", 0, {prog, "-x"}), "cached\n");  // written in the future
  cache("cmds", json, now_ - 10);
  GC::clearcache();
  EXPECT_EQ(GC::cachedmcommand("cmds", 0, {prog, "-x"}), "live\n");
  // The limit is an age in seconds: a cache 10 seconds old fails 0 and passes 3600. The program's
  // newer change time does not matter here, unlike for cachedcommand.
  EXPECT_EQ(GC::cachedmcommand("cmds", 3600, {prog, "-x"}), "cached\n");
}

TEST_F(GlobalCache, FilesComeFromTheCacheWhileItIsNewer) {
  const std::string file = std::string(kDir) + "/some.conf";
  write_file(file, "live content");
  // Only the modification time moves back; the change time stays at now. The cached text is still
  // used, so loadfile compares modification times.
  set_mtime(file, now_ - 50);
  cache("files", "{\"file\":{\"" + file + "\":\"cached content\"}}", now_ - 10);
  EXPECT_EQ(GC::loadfile("files", file), "cached content");
  // The optional minimum applies as well: a cache from 10 seconds ago is not newer than now, so
  // the file is read.
  EXPECT_EQ(GC::loadfile("files", file, now_), "live content");
  EXPECT_EQ(GC::loadfile("files", std::string(kDir) + "/none"), std::nullopt);
}

}  // namespace
