#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <ctime>
#include <fstream>
#include <sstream>

#include "config/config_files.h"
#include "config/load_config.h"
#include "config/load_zq_conf.h"
#include "config/zq_conf_guard.h"
#include "config/zq_conf_guard_core.h"
#include "errors/exception.h"
#include "support/child_wait.h"
#include <fmt/format.h>

namespace {

using Zembra::Config::ConfigMap;
using Zembra::Config::ZqConfGuard;
namespace LoadZqConf = Zembra::Config::LoadZqConf;
namespace ConfigFiles = Zembra::ConfigFiles;

constexpr const char* kDir = "/tmp/zqconf";
constexpr uid_t kNobody = 65534;

void write_file(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::ofstream(path, std::ios::trunc | std::ios::binary) << content;
  ::chmod(path.c_str(), mode);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void set_mtime(const std::string& path, time_t t) {
  timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

time_t mtime(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

// Runs `fn` in a child as nobody and answers what it returned.
std::string as_nobody(const std::function<std::string()>& fn) {
  int p[2];
  if (::pipe(p) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    std::string out;
    if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) out = "setuid failed";
    else {
      try {
        out = fn();
      } catch (const std::exception& e) {
        out = std::string("exception: ") + e.what();
      }
    }
    (void)!::write(p[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(p[1]);
  return Zembra::Test::read_and_reap(pid, p[0], -1, "the child that read the configuration").out;
}

std::string dump(const ConfigMap& m) {
  std::string s;
  for (const auto& [k, v] : m) s += k + "=" + v + ";";
  return s;
}

class ZqConf : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(kDir, 0755);
    ::chmod(kDir, 0755);
    conf_ = std::string(kDir) + "/zembra.conf";
    cache_ = std::string(kDir) + "/zembra.conf.cache";
    ::unlink(conf_.c_str());
    ::unlink(cache_.c_str());
    ConfigFiles::zembra_config_file = conf_;
    ConfigFiles::zembra_config_cache_file = cache_;
    ZqConfGuard::clearcache();
    ZqConfGuard::memory_only.reset();
    ZqConfGuard::_before_cache_read = nullptr;
    ZqConfGuard::_before_save_rename = nullptr;
  }
  void TearDown() override {
    ZqConfGuard::_before_cache_read = nullptr;
    ZqConfGuard::_before_save_rename = nullptr;
  }

  // A configuration and a valid cache of other content.
  void conf_with_valid_cache(const std::string& conf_text, const std::string& cache_json) {
    write_file(conf_, conf_text);
    write_file(cache_, cache_json);
    time_t t = ::time(nullptr) - 100;
    set_mtime(conf_, t);
    set_mtime(cache_, t + 1);
  }

  std::string conf_, cache_;
};

TEST_F(ZqConf, CacheIsValidOnlyOneSecondAfterTheConfiguration) {
  write_file(conf_, "a=1\n");
  write_file(cache_, "{\"a\":\"1\"}");
  const time_t t = 1700000000;
  set_mtime(conf_, t);
  for (auto [offset, valid] : {std::pair{0, false}, {1, true}, {2, false}, {-1, false}}) {
    set_mtime(cache_, t + offset);
    EXPECT_EQ(ZqConfGuard::_cache_is_valid(), valid) << offset;
  }
  set_mtime(cache_, 1);
  set_mtime(conf_, 0);
  EXPECT_FALSE(ZqConfGuard::_cache_is_valid());
  ::unlink(conf_.c_str());
  EXPECT_FALSE(ZqConfGuard::_cache_is_valid(0, t + 1));
}

TEST_F(ZqConf, BadCacheFilesCountAsNoCache) {
  for (const char* content : {"{}", "not json at all", "{\"a\":\"1\",\"b\":", "[\"a\",\"b\"]", ""}) {
    conf_with_valid_cache("a=1\n", content);
    ZqConfGuard::clearcache();
    auto [map, valid] = ZqConfGuard::get_cache();
    EXPECT_EQ(map, nullptr) << content;
    EXPECT_FALSE(valid) << content;
    EXPECT_EQ(read_file(cache_), content);  // left alone by a reader
  }
}

TEST_F(ZqConf, ValidCacheSparesTheFile) {
  conf_with_valid_cache("from=file\n", "{\"from\":\"cache\",\"n\":5}");
  ZqConfGuard guard({.loadzqconf = true});
  EXPECT_TRUE(guard.cache_is_valid());
  EXPECT_EQ(guard.data(), nullptr);  // not read
  EXPECT_FALSE(guard.is_locked());
  EXPECT_EQ(dump(guard.config_copy()), "from=cache;n=5;");
  // The memory cache answers from now on, while the file's time stays.
  EXPECT_EQ(ZqConfGuard::MEM_CACHE_ZEMBRA_CONFIG_MTIME, mtime(conf_));
  EXPECT_EQ(dump(*LoadZqConf::loadzqconf_not_copy()), "from=cache;n=5;");
}

TEST_F(ZqConf, NonRootReadsTheCacheEvenWhenStaleAndCreatesNothing) {
  write_file(cache_, "{\"stale\":\"yes\"}");
  EXPECT_EQ(as_nobody([] { return dump(*LoadZqConf::loadzqconf_not_copy()); }), "stale=yes;");
  EXPECT_EQ(::access(conf_.c_str(), F_OK), -1);
  ::unlink(cache_.c_str());
  EXPECT_EQ(as_nobody([] { return "[" + dump(LoadZqConf::loadzqconf()) + "]"; }), "[]");
  EXPECT_EQ(::access(conf_.c_str(), F_OK), -1);
  EXPECT_EQ(::access(cache_.c_str(), F_OK), -1);
}

TEST_F(ZqConf, RootCreatesAMissingFileEmpty) {
  auto map = LoadZqConf::loadzqconf_not_copy();
  EXPECT_TRUE(map->empty());
  struct stat st {};
  ASSERT_EQ(::stat(conf_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(ZqConf, GarbageLinesAreSkippedAndTheFileIsLeftAlone) {
  const std::string text =
      "good=1\n"
      "this line is garbage\n"
      "=no key\n"
      "  # a comment\n"
      "spaced key=x\n"
      "  k2 =  v2 \n"
      "empty=\n"
      "good=2\n"
      "\x01\x02\x03\n";
  write_file(conf_, text, 0600);
  const time_t t = ::time(nullptr) - 50;
  set_mtime(conf_, t);
  {
    ZqConfGuard guard;  // root: locked, validated, cache rewritten on release
    ASSERT_NE(guard.data(), nullptr);
    EXPECT_EQ(dump(*guard.data()), "empty=;good=2;k2=v2 ;");
    EXPECT_TRUE(guard.is_locked());
    EXPECT_TRUE(guard.rw());
  }
  EXPECT_EQ(read_file(conf_), text);
  EXPECT_EQ(mtime(conf_), t);
  // The cache now holds the entries, one second after the configuration,
  // and is no more readable than the configuration itself.
  struct stat st {};
  ASSERT_EQ(::stat(cache_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, t + 1);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read_file(cache_), "{\"empty\":\"\",\"good\":\"2\",\"k2\":\"v2 \"}");
  ZqConfGuard::clearcache();
  EXPECT_TRUE(ZqConfGuard::get_cache().second);
}

TEST_F(ZqConf, ConfigurationChangedThisSecondGetsNoCache) {
  write_file(conf_, "a=1\n");
  { ZqConfGuard guard; }
  EXPECT_EQ(::access(cache_.c_str(), F_OK), -1);
}

TEST_F(ZqConf, OneRewriteDuringTheReadCostsOneRetry) {
  conf_with_valid_cache("a=1\n", "{\"a\":\"old\"}");
  const time_t t = mtime(conf_);
  int reads = 0;
  ZqConfGuard::_before_cache_read = [&] {
    if (reads++ == 0) {  // a writer replaces the cache between the test and the read
      write_file(cache_, "{\"a\":\"new\"}");
      set_mtime(cache_, t + 7);
    }
  };
  auto start = std::chrono::steady_clock::now();
  auto [map, valid] = ZqConfGuard::get_cache();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(reads, 2);
  EXPECT_LT(seconds, 3.0);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->at("a"), "new");
  EXPECT_FALSE(valid);  // t + 7 is not t + 1
}

TEST_F(ZqConf, MemoryOnlyTouchesNoFile) {
  ZqConfGuard::memory_only = std::make_shared<const ConfigMap>(ConfigMap{{"mem", "1"}});
  EXPECT_EQ(dump(LoadZqConf::loadzqconf()), "mem=1;");
  EXPECT_EQ(dump(*LoadZqConf::loadzqconf_not_copy()), "mem=1;");
  ZqConfGuard::memory_only = nullptr;  // set, but no map
  EXPECT_TRUE(LoadZqConf::loadzqconf().empty());
  EXPECT_EQ(::access(conf_.c_str(), F_OK), -1);
  ZqConfGuard::memory_only.reset();
}

TEST_F(ZqConf, CopyIsTheCallersOwn) {
  write_file(conf_, "a=1\n");
  ConfigMap copy = LoadZqConf::loadzqconf();
  copy["a"] = "changed";
  EXPECT_EQ(LoadZqConf::loadzqconf_not_copy()->at("a"), "1");
}

TEST_F(ZqConf, NestedLoadAndReaderFailuresDie) {
  write_file(conf_, "a=1\n");
  ZqConfGuard::IN_LOAD = true;
  EXPECT_THROW(ZqConfGuard({.use_lock = false}), Zembra::Exception);
  ZqConfGuard::IN_LOAD = false;

  // A directory in place of the file: a clear error naming it.
  ::unlink(conf_.c_str());
  ::mkdir(conf_.c_str(), 0755);
  try {
    ZqConfGuard guard({.use_lock = false});
    ADD_FAILURE() << "a directory was read as the configuration";
  } catch (const Zembra::Exception& e) {
    EXPECT_NE(std::string(e.what()).find(conf_), std::string::npos) << e.what();
  }
  EXPECT_FALSE(ZqConfGuard::IN_LOAD);
  ::rmdir(conf_.c_str());

  // A missing file in a missing directory: no error, empty data.
  ConfigFiles::zembra_config_file = "/tmp/zqconf-missing-dir/zembra.conf";
  ZqConfGuard guard;
  ASSERT_NE(guard.data(), nullptr);
  EXPECT_TRUE(guard.data()->empty());
  EXPECT_TRUE(guard.is_missing());
}

// A FIFO (with a writer or without), a device or a link to one at the
// configuration file's or the cache's path is never read: the load gives a
// clear error naming the file, or takes the file without the cache, and
// never hangs.  Each load runs in a child that is ended after five seconds.
TEST_F(ZqConf, NodesThatAreNoRegularFileAreNeverRead) {
  struct Case {
    const char* label;
    bool at_cache;      // the node is at the cache's path, else at the file's
    bool device;        // a link to /dev/zero, else a FIFO
    bool writer;        // a FIFO with a writer that never writes
    bool use_lock;      // as root, else as a reader without the lock
    std::string ends;   // what the load answers
  };
  const std::string refused = "refused: " + conf_;
  const std::vector<Case> cases = {
      {"FIFO at the file, reader", false, false, false, false, refused},
      {"FIFO at the file, root", false, false, false, true, refused},
      {"FIFO with a writer at the file", false, false, true, true, refused},
      {"link to a device at the file", false, true, false, true, refused},
      {"FIFO at the cache", true, false, false, false, "a=1;"},
      {"FIFO with a writer at the cache", true, false, true, true, "a=1;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ::unlink(conf_.c_str());
    ::unlink(cache_.c_str());
    ZqConfGuard::clearcache();
    const std::string& node = c.at_cache ? cache_ : conf_;
    if (c.at_cache) write_file(conf_, "a=1\n");
    if (c.device) ASSERT_EQ(::symlink("/dev/zero", node.c_str()), 0);
    else ASSERT_EQ(::mkfifo(node.c_str(), 0600), 0);
    pid_t writer = -1;
    if (c.writer) {
      writer = ::fork();
      if (writer == 0) {
        int fd = ::open(node.c_str(), O_WRONLY);
        ::pause();
        ::_exit(fd >= 0 ? 0 : 1);
      }
    }
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(p[0]);
      ::alarm(5);
      std::string out;
      try {
        ZqConfGuard guard({.use_lock = c.use_lock, .no_validate = true});
        out = guard.data() ? dump(*guard.data()) : "no data";
      } catch (const Zembra::Exception& e) {
        std::string what = e.what();
        out = what.find("not a regular file") != std::string::npos && what.find(conf_) != std::string::npos
                  ? refused
                  : "error: " + what;
      }
      (void)!::write(p[1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(p[1]);
    Zembra::Test::ChildOutput ran = Zembra::Test::read_and_reap(pid, p[0], -1, "the child that read the configuration");
    const std::string& out = ran.out;
    int st = ran.wait_status;
    if (writer > 0) {
      ::kill(writer, SIGKILL);
      ::waitpid(writer, nullptr, 0);
    }
    EXPECT_TRUE(WIFEXITED(st)) << "the load hung";
    EXPECT_EQ(out, c.ends);
    ::unlink(node.c_str());
  }
}

TEST_F(ZqConf, LockIsHeldWhileTheGuardLives) {
  write_file(conf_, "a=1\n");
  int other = ::open(conf_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  {
    ZqConfGuard guard;
    ASSERT_TRUE(guard.is_locked());
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), -1);
  }
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
}

TEST_F(ZqConf, SaveRewritesOnlyTheChangedEntries) {
  write_file(conf_, "# keep me\na=1\ngarbage here\nb=2\n", 0640);
  set_mtime(conf_, ::time(nullptr) - 10);
  {
    ZqConfGuard guard;
    guard.set("b", "3");
    guard.set("c", "new");
    EXPECT_TRUE(guard.save());
  }
  EXPECT_EQ(read_file(conf_), "# keep me\na=1\ngarbage here\nb=3\nc=new\n");
  struct stat st {};
  ::stat(conf_.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Without the lock nothing is written.
  ZqConfGuard reader({.use_lock = false});
  reader.set("a", "9");
  EXPECT_FALSE(reader.save());
  EXPECT_EQ(read_file(conf_), "# keep me\na=1\ngarbage here\nb=3\nc=new\n");
}

// Another process that takes the configuration's lock if it is free at
// once and then saves `key`: 0 when it saved, 1 when the lock was busy.
int other_process_saves(const std::string& key) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int rc = 2;
    Zembra::Config::LoadConfig::LOCK_WAIT_SECONDS = 0;
    try {
      ZqConfGuard other;
      if (!other.is_locked()) {
        rc = 1;
      } else {
        other.set(key, "other");
        rc = other.save() ? 0 : 2;
      }
    } catch (...) {
      rc = 3;
    }
    ::_exit(rc);
  }
  int st = Zembra::Test::wait_child(pid, "the child that took the lock").value_or(-1);
  return st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Saves through one guard build on each other, and the guard holds the
// configuration's lock from the load to its release, saves included, so
// another process cannot slip a save in between and lose it (or ours).
TEST_F(ZqConf, SavesBuildOnEachOtherAndTheLockHoldsAcrossThem) {
  write_file(conf_, "a=1\n");
  set_mtime(conf_, ::time(nullptr) - 10);
  {
    ZqConfGuard guard;
    ASSERT_TRUE(guard.is_locked());
    guard.set("b", "2");
    ASSERT_TRUE(guard.save());
    EXPECT_TRUE(guard.is_locked());
    EXPECT_EQ(other_process_saves("c"), 1) << "another process took the lock after a save";
    guard.set("d", "4");
    ASSERT_TRUE(guard.save());
    EXPECT_EQ(read_file(conf_), "a=1\nb=2\nd=4\n");
    EXPECT_EQ(other_process_saves("c"), 1);
  }
  EXPECT_EQ(other_process_saves("c"), 0);
  EXPECT_EQ(read_file(conf_), "a=1\nb=2\nd=4\nc=other\n");
}

// Between the write of the new file and its rename the configuration's name
// still belongs to the old file, whose lock the guard keeps: another process
// can take neither the old file's lock then nor the new one's afterwards.
TEST_F(ZqConf, NoOtherProcessTakesTheLockBetweenTheWriteAndTheRename) {
  write_file(conf_, "a=1\n");
  set_mtime(conf_, ::time(nullptr) - 10);
  int in_between = -1;
  const pid_t saver = ::getpid();
  // Only our own save asks; the other process inherits the hook.
  ZqConfGuard::_before_save_rename = [&in_between, saver] {
    if (::getpid() == saver) in_between = other_process_saves("c");
  };
  {
    ZqConfGuard guard;
    ASSERT_TRUE(guard.is_locked());
    guard.set("b", "2");
    ASSERT_TRUE(guard.save());
    EXPECT_EQ(in_between, 1) << "another process took the lock before the rename";
    ZqConfGuard::_before_save_rename = nullptr;
    EXPECT_EQ(other_process_saves("c"), 1) << "another process took the lock after the rename";
  }
  EXPECT_EQ(read_file(conf_), "a=1\nb=2\n");
}

// The cache holds what the guard read, so it is written only while the
// file is still the version that was read: one rewritten while the guard
// was open (by rename or in place) gets no cache that passes for its own.
TEST_F(ZqConf, TheCacheIsWrittenOnlyForTheVersionRead) {
  const time_t t = ::time(nullptr) - 100;
  for (bool by_rename : {true, false}) {
    SCOPED_TRACE(by_rename ? "replaced" : "rewritten in place");
    ::unlink(cache_.c_str());
    ZqConfGuard::clearcache();
    write_file(conf_, "a=1\n");
    set_mtime(conf_, t);
    {
      ZqConfGuard guard;
      ASSERT_TRUE(guard.is_locked());
      // A writer that takes no lock.
      const std::string target = by_rename ? conf_ + ".new" : conf_;
      write_file(target, "a=2\n");
      set_mtime(target, t + 50);
      if (by_rename) { ASSERT_EQ(::rename(target.c_str(), conf_.c_str()), 0); }
    }
    EXPECT_EQ(::access(cache_.c_str(), F_OK), -1) << read_file(cache_);
    ZqConfGuard::clearcache();
    EXPECT_FALSE(ZqConfGuard::get_cache().second);
  }
  // Left alone, the version read gets its cache, stamped with its time.
  ZqConfGuard::clearcache();
  { ZqConfGuard guard; }
  EXPECT_EQ(mtime(cache_), t + 51);
  EXPECT_EQ(read_file(cache_), "{\"a\":\"2\"}");
}

}  // namespace

namespace {

// The entries as the cache file holds them (canonical JSON of plain texts).
std::string cache_json(const ConfigMap& m) {
  std::string s = "{";
  for (const auto& [k, v] : m) s += (s.size() > 1 ? ",\"" : "\"") + k + "\":\"" + v + "\"";
  return s + "}";
}

ConfigMap parsed(const std::string& path) {
  ConfigMap m;
  Zembra::Config::LoadConfig::loadConfig(path, m, {});
  return m;
}

// The lines of `text` that set `key`.
int lines_setting(const std::string& text, const std::string& key) {
  int n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + "=", 0) == 0) ++n;
  return n;
}

// Waits until the current second is past the file's modification time, so
// that the version there gets its cache when the guard is released (a
// version of the current second gets none).
void next_second_after(const std::string& path) {
  while (::time(nullptr) <= mtime(path)) ::usleep(20000);
}

struct SaveCase {
  const char* writer;  // what another writer does while the guard is open
  bool twice;          // the key to change is written twice
  bool cache_valid;    // the cache is valid when the guard is made
};

void PrintTo(const SaveCase& c, std::ostream* os) {
  *os << c.writer << (c.twice ? ", key twice" : ", plain") << (c.cache_valid ? ", valid cache" : ", stale cache");
}

class ZqConfSave : public ZqConf, public ::testing::WithParamInterface<SaveCase> {};

// A save that answers 1 is what every later read sees: a fresh load of the
// file and the cache, which always agree.  Another writer's change made
// while the guard was open (in place, or by rename as an editor does) is
// kept, a key written twice ends on one line with the new value, and a
// valid cache does not keep the guard from saving.
TEST_P(ZqConfSave, WhatIsSavedIsWhatEveryReadSees) {
  const SaveCase& c = GetParam();
  const std::string writer = c.writer;
  const std::string text = c.twice ? "# settings\na=1\nb=2\na=3\n" : "# settings\na=1\nb=2\n";
  const time_t t = ::time(nullptr) - 100;
  write_file(conf_, text);
  set_mtime(conf_, t);
  if (c.cache_valid) {
    write_file(cache_, cache_json(parsed(conf_)));
    set_mtime(cache_, t + 1);
  } else {
    write_file(cache_, "{\"a\":\"old\",\"b\":\"old\"}");
    set_mtime(cache_, t + 50);
  }
  ZqConfGuard::clearcache();
  bool saved = false;
  {
    ZqConfGuard guard;
    ASSERT_EQ(guard.cache_is_valid(), c.cache_valid);
    ASSERT_TRUE(guard.is_locked());
    std::string edited = text;
    edited.replace(edited.find("b=2"), 3, "b=20");
    if (writer == "in place") {
      const ino_t before = [&] { struct stat st {}; ::stat(conf_.c_str(), &st); return st.st_ino; }();
      write_file(conf_, edited);
      struct stat st {};
      ASSERT_EQ(::stat(conf_.c_str(), &st), 0);
      ASSERT_EQ(st.st_ino, before);
    } else if (writer == "rename") {
      write_file(conf_ + ".new", edited);
      ASSERT_EQ(::rename((conf_ + ".new").c_str(), conf_.c_str()), 0);
    }
    guard.set("a", "9");
    saved = guard.save();
    EXPECT_EQ(guard.data()->at("b"), writer == "none" ? "2" : "20");
    next_second_after(conf_);
  }
  EXPECT_TRUE(saved);
  const ConfigMap fresh = parsed(conf_);
  EXPECT_EQ(dump(fresh), std::string("a=9;b=") + (writer == "none" ? "2" : "20") + ";");
  const std::string now = read_file(conf_);
  EXPECT_EQ(lines_setting(now, "a"), 1) << now;
  EXPECT_EQ(now.rfind("# settings\n", 0), 0u) << now;
  ZqConfGuard::clearcache();
  auto [cache, valid] = ZqConfGuard::get_cache();
  EXPECT_TRUE(valid);
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(dump(*cache), dump(fresh));
}

INSTANTIATE_TEST_SUITE_P(
    Writers, ZqConfSave,
    ::testing::ValuesIn([] {
      std::vector<SaveCase> cases;
      for (const char* writer : {"none", "in place", "rename"})
        for (bool twice : {false, true})
          for (bool valid : {false, true}) cases.push_back({writer, twice, valid});
      return cases;
    }()),
    [](const auto& info) {
      std::string n = std::string(info.param.writer) + (info.param.twice ? "_twice" : "_plain") +
                      (info.param.cache_valid ? "_valid" : "_stale");
      for (auto& ch : n)
        if (ch == ' ') ch = '_';
      return n;
    });

// A key that would not read back as itself is refused with a clear error
// and nothing is written; the cache made on release holds the file's
// entries, not the refused change.
TEST_F(ZqConf, KeysThatWouldNotReadBackAreRefused) {
  const std::string text = "a=1\n";
  for (const std::string& key : {std::string("note\nmaxmem"), std::string("a=maxmem"), std::string("nul\0key", 7),
                                 std::string("tab\tkey"), std::string("cr\rkey"), std::string("del\x7fkey"),
                                 std::string("spaced key"), std::string("#maxmem"), std::string()}) {
    SCOPED_TRACE(::testing::PrintToString(key));
    ::unlink(cache_.c_str());
    write_file(conf_, text);
    set_mtime(conf_, ::time(nullptr) - 100);
    ZqConfGuard::clearcache();
    {
      ZqConfGuard guard;
      ASSERT_TRUE(guard.is_locked());
      guard.set(key, "0");
      EXPECT_FALSE(guard.save());
    }
    EXPECT_EQ(read_file(conf_), text);
    ZqConfGuard::clearcache();
    auto [cache, valid] = ZqConfGuard::get_cache();
    EXPECT_TRUE(valid);
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(dump(*cache), "a=1;");
  }
}

// A configuration that cannot be opened for update (a read-only mount, an
// immutable file) is read read-only with a reader's shared lock: its values
// are there, nothing warns about the lock, and only a save refuses, saying
// why.  A writable one is opened for update and saves.  Each case runs in a
// child of ours with a mount namespace of its own.
TEST_F(ZqConf, AConfigurationThatCannotBeUpdatedIsReadAndOnlyASaveRefuses) {
  struct Case {
    const char* label;
    std::function<std::string()> make_read_only;  // "" when done, else why it could not be
    bool writable;
  };
  const std::string conf = conf_;
  const Case cases[] = {
      {"writable", [] { return std::string(); }, true},
      {"on a read-only mount",
       [conf] {
         if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             ::mount(conf.c_str(), conf.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
             ::mount(nullptr, conf.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
           return std::string("no read-only bind mount: ") + std::strerror(errno);
         return std::string();
       },
       false},
      {"immutable",
       [conf] {
         int fd = ::open(conf.c_str(), O_RDONLY | O_CLOEXEC);
         int flags = 0;
         if (fd < 0 || ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return std::string("no file flags here");
         flags |= FS_IMMUTABLE_FL;
         int r = ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
         ::close(fd);
         return r == 0 ? std::string() : std::string("no immutable flag here: ") + std::strerror(errno);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write_file(conf_, "a=1\nb=2\n");
    set_mtime(conf_, ::time(nullptr) - 100);
    ::unlink(cache_.c_str());
    ZqConfGuard::clearcache();
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(p[0]);
      ::alarm(30);
      std::string out = c.make_read_only();
      if (out.empty()) {
        try {
          ::testing::internal::CaptureStderr();
          std::string data, saved;
          bool rw = false, locked = false;
          std::string reason;
          {
            ZqConfGuard guard;
            data = dump(*guard.data());
            rw = guard.rw();
            locked = guard.is_locked();
            reason = guard.read_only_reason();
            guard.set("b", "3");
            saved = guard.save() ? "saved" : "refused";
          }
          const std::string err = ::testing::internal::GetCapturedStderr();
          out = fmt::format("data {} rw {} locked {} reason {} {} file {} warned {}", data, rw, locked,
                            reason.empty() ? "none" : "given", saved, read_file(conf),
                            err.find("cannot be opened for update") != std::string::npos);
          if (err.find("could not be locked") != std::string::npos) out += " lock warning";
        } catch (const std::exception& e) {
          out = std::string("exception: ") + e.what();
        }
      } else {
        out = "skip: " + out;
      }
      (void)!::write(p[1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(p[1]);
    std::string out = Zembra::Test::read_and_reap(pid, p[0], -1, "the child that read the configuration").out;
    // An immutable file is made writable again for the next case.
    int fd = ::open(conf_.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL)) {
      flags &= ~FS_IMMUTABLE_FL;
      (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    if (fd >= 0) ::close(fd);
    if (out.rfind("skip: ", 0) == 0) {
      std::cout << "[ SKIPPED  ] " << c.label << ": " << out.substr(6) << "\n";
      continue;
    }
    if (c.writable)
      EXPECT_EQ(out, "data a=1;b=2; rw true locked true reason none saved file a=1\nb=3\n warned false");
    else
      EXPECT_EQ(out, "data a=1;b=2; rw false locked true reason given refused file a=1\nb=2\n warned true");
  }
}

}  // namespace
