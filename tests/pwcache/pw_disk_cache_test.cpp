#include <gtest/gtest.h>

#include "data/json.h"
#include "logging/debug.h"
#include "pwcache/account_files.h"
#include "pwcache/load.h"
#include "pwcache/pw_cache.h"
#include "pwcache/pw_disk_cache.h"
#include "pwcache/serializer_fail_ok.h"

namespace PW = Zembra::PwCache;
using Zembra::PwDiskCache;
using Zembra::Data::Value;
using Zembra::Test::kAliceHash;
using Zembra::Test::kPasswdTime;
using Zembra::Test::kRootHash;

namespace {

class PwDiskTest : public Zembra::Test::AccountFiles {
 protected:
  // The entry of `key` as the files give it.
  static PwDiskCache::Entry from_files(const std::string& key) {
    auto e = PW::Load::load(key);
    EXPECT_TRUE(e) << key;
    return e.value_or(PwDiskCache::Entry{});
  }
  Value on_disk(const std::string& key) { return Zembra::JSON::Load(read(cache_file(key))); }
  PwDiskCache cache_;
};

TEST_F(PwDiskTest, AWriteMakesTheAccountsTwoKeysOneFile) {
  ASSERT_TRUE(cache_.STORE("0:root", from_files("0:root")));
  const auto name = lstat_of(cache_file("0:root")), uid = lstat_of(cache_file("2:0"));
  ASSERT_NE(name.st_ino, 0u);
  EXPECT_EQ(name.st_ino, uid.st_ino);
  EXPECT_EQ(name.st_nlink, 2u);
  EXPECT_EQ(name.st_mode & 07777, 0600u);
  EXPECT_EQ(lstat_of(cachedir_).st_mode & 07777, 0700u);

  const Value data = on_disk("2:0");
  EXPECT_EQ(data.get_text("VERSION"), PwDiskCache::VERSION);
  EXPECT_EQ(data.get_text("cachetime"), std::to_string(kPasswdTime));
  ASSERT_EQ(data.find("contents")->size(), 13u);
  EXPECT_EQ((*data.find("contents"))[1].to_text(), kRootHash);

  // A second write replaces the file and keeps the pair linked; a twin that
  // became a file of its own is linked again.
  ASSERT_TRUE(cache_.STORE("2:0", from_files("2:0")));
  EXPECT_EQ(lstat_of(cache_file("0:root")).st_ino, lstat_of(cache_file("2:0")).st_ino);
  EXPECT_EQ(lstat_of(cache_file("0:root")).st_nlink, 2u);
  ::unlink(cache_file("2:0").c_str());
  put(cache_file("2:0"), "{}");
  ASSERT_TRUE(cache_.STORE("0:root", from_files("0:root")));
  EXPECT_EQ(lstat_of(cache_file("0:root")).st_ino, lstat_of(cache_file("2:0")).st_ino);
  EXPECT_EQ(lstat_of(cache_file("0:root")).st_nlink, 2u);
  // No temporary names are left behind.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(cachedir_)) files += e.is_regular_file();
  EXPECT_EQ(files, 2u);
}

TEST_F(PwDiskTest, RecordsThatMustNotBeStoredWriteNothing) {
  write_passwd(read(conf_ + "/passwd") + "toor:x:0:0:second root:/root:/bin/sh\n");
  const auto alice = from_files("0:alice");
  const auto toor = from_files("0:toor");
  PwDiskCache::Entry empty;
  const std::pair<const char*, std::function<bool()>> cases[] = {
      {"uid 0 under another name", [&] { return cache_.STORE("0:toor", toor); }},
      {"no record", [&] { return cache_.STORE("0:alice", empty); }},
      {"a record under another account's key", [&] { return cache_.STORE("0:bob", alice); }},
      {"a key of no field", [&] { return cache_.STORE("5:alice", alice); }},
      {"a uid key that is no uid", [&] { return cache_.STORE("2:x", alice); }},
  };
  for (const auto& [what, store] : cases) EXPECT_FALSE(store()) << what;
  EXPECT_FALSE(std::filesystem::exists(cache_file("0:toor")));
  EXPECT_FALSE(std::filesystem::exists(cache_file("2:0")));

  // Only root writes.
  EXPECT_EQ(as_user(65534, [&] { return cache_.STORE("0:alice", alice) ? 1 : 0; }), 0);
  EXPECT_FALSE(std::filesystem::exists(cache_file("0:alice")));

  // Deleted characters leave the key they spell.
  EXPECT_TRUE(cache_.STORE("0:al/ic\ne", alice));
  EXPECT_TRUE(std::filesystem::exists(cache_file("0:alice")));
  EXPECT_TRUE(cache_.EXISTS("0:ali/ce"));
}

TEST_F(PwDiskTest, FetchAnswersFromMemoryThenDiskThenTheFiles) {
  auto first = cache_.FETCH("0:alice");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->contents->password, kAliceHash);
  ASSERT_TRUE(std::filesystem::exists(cache_file("2:1000")));

  // The disk answers while the files keep their times: change a field but
  // not the time, and the stored record still comes back.
  write_passwd("root:x:0:0:root:/root:/bin/bash\nalice:x:1000:100:Changed:/home/alice:/bin/bash\n");
  PW::Cache::clear();
  auto from_disk = cache_.FETCH("2:1000");
  ASSERT_TRUE(from_disk);
  EXPECT_EQ(from_disk->contents->gecos, "Alice");
  EXPECT_TRUE(PW::Cache::_cache().count("0:alice"));

  // A new time makes the file stale: the files answer and the file is rewritten.
  write_passwd(read(conf_ + "/passwd"), kPasswdTime + 10);
  PW::Cache::clear();
  auto fresh = cache_.FETCH("2:1000");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->contents->gecos, "Changed");
  EXPECT_EQ(on_disk("0:alice").get_text("cachetime"), std::to_string(kPasswdTime + 10));
  EXPECT_FALSE(cache_.FETCH("0:nosuch"));
}

TEST_F(PwDiskTest, ARecordWithoutAPasswordIsReadAgainButNotRewritten) {
  // nobody has no shadow line: its record never counts as a hit.
  auto first = cache_.FETCH("0:nobody");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->contents->password, "x");
  const auto written = lstat_of(cache_file("0:nobody"));
  ASSERT_NE(written.st_ino, 0u);
  PW::Cache::clear();
  ASSERT_TRUE(cache_.FETCH("0:nobody"));
  EXPECT_EQ(lstat_of(cache_file("0:nobody")).st_ino, written.st_ino);
  // Once the account files change, the file is replaced.
  write_passwd(read(conf_ + "/passwd"), kPasswdTime + 5);
  ASSERT_TRUE(cache_.FETCH("0:nobody"));
  EXPECT_NE(lstat_of(cache_file("0:nobody")).st_ino, written.st_ino);
}

TEST_F(PwDiskTest, DamagedOrForeignFilesAreMissesAndAreReplaced) {
  ASSERT_TRUE(cache_.FETCH("0:alice"));
  const std::string good = read(cache_file("0:alice"));
  Value old_version = Zembra::JSON::Load(good);
  old_version["VERSION"] = Value("0.99");
  Value wrong_account = Zembra::JSON::Load(good);
  wrong_account["contents"][0] = Value("bob");
  const std::pair<const char*, std::string> bad[] = {
      {"empty", ""},
      {"not JSON", "alice:x:1000:100"},
      {"truncated", good.substr(0, good.size() / 2)},
      {"a list", "[1,2,3]"},
      {"another version", Zembra::JSON::Dump(old_version)},
      {"another account's record", Zembra::JSON::Dump(wrong_account)},
      {"longer than a cache file", std::string(70000, ' ') + good},
  };
  for (const auto& [what, text] : bad) {
    ::unlink(cache_file("2:1000").c_str());
    put(cache_file("0:alice"), text);
    ::chmod(cache_file("0:alice").c_str(), 0600);
    PW::Cache::clear();
    EXPECT_FALSE(cache_._read_pwdisk_cache("0:alice")) << what;
    EXPECT_TRUE(cache_.EXISTS("0:alice")) << what;
    auto e = cache_.FETCH("0:alice");
    ASSERT_TRUE(e) << what;
    EXPECT_EQ(e->contents->gecos, "Alice") << what;
    EXPECT_EQ(read(cache_file("0:alice")), good) << what;
  }

  // A current file that someone else owns or may write is not trusted.
  PW::Cache::clear();
  ASSERT_EQ(::chown(cache_file("0:alice").c_str(), 1000, 100), 0);
  EXPECT_FALSE(cache_._read_pwdisk_cache("0:alice"));
  ASSERT_EQ(::chown(cache_file("0:alice").c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(cache_file("0:alice").c_str(), 0666), 0);
  EXPECT_FALSE(cache_._read_pwdisk_cache("0:alice"));
  ASSERT_EQ(::chmod(cache_file("0:alice").c_str(), 0600), 0);
  EXPECT_TRUE(cache_._read_pwdisk_cache("0:alice"));
}

TEST_F(PwDiskTest, NothingIsWrittenThroughALink) {
  ASSERT_EQ(::mkdir(cachedir_.c_str(), 0700), 0);
  const std::string victim = base_ + "/victim";
  put(victim, "keep");
  ASSERT_EQ(::symlink(victim.c_str(), cache_file("0:alice").c_str()), 0);
  EXPECT_FALSE(cache_._read_pwdisk_cache("0:alice"));
  ASSERT_TRUE(cache_.STORE("0:alice", from_files("0:alice")));
  EXPECT_EQ(read(victim), "keep");
  EXPECT_TRUE(S_ISREG(lstat_of(cache_file("0:alice")).st_mode));

  // A directory under the key stays and the write fails.
  ASSERT_EQ(::mkdir(cache_file("0:root").c_str(), 0700), 0);
  EXPECT_FALSE(cache_.STORE("0:root", from_files("0:root")));
  EXPECT_TRUE(std::filesystem::is_directory(cache_file("0:root")));
}

TEST_F(PwDiskTest, AnUnsafeDirectoryIsNeitherWrittenNorRead) {
  // A current file from a safe directory, to be offered from unsafe ones.
  ASSERT_TRUE(cache_.FETCH("0:alice"));
  const std::string safe = base_ + "/safe";
  std::filesystem::rename(cachedir_, safe);

  const std::string elsewhere = base_ + "/elsewhere";
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"a link to a safe directory", [&] { ::symlink(safe.c_str(), cachedir_.c_str()); }},
      {"mode 0755",
       [&] {
         std::filesystem::copy(safe, cachedir_);
         ::chmod(cachedir_.c_str(), 0755);
       }},
      {"owned by a user",
       [&] {
         std::filesystem::copy(safe, cachedir_);
         ::chmod(cachedir_.c_str(), 0700);
         ::chown(cachedir_.c_str(), 1000, 100);
       }},
      {"a file", [&] { put(cachedir_, "x"); }},
  };
  for (const auto& [what, make] : cases) {
    std::filesystem::remove_all(cachedir_);
    make();
    const auto before = std::filesystem::exists(cachedir_ + "/0:root");
    PW::Cache::clear();
    EXPECT_FALSE(cache_._read_pwdisk_cache("0:alice")) << what;
    EXPECT_FALSE(cache_.STORE("0:root", from_files("0:root"))) << what;
    EXPECT_EQ(std::filesystem::exists(cachedir_ + "/0:root"), before) << what;
    EXPECT_FALSE(std::filesystem::exists(safe + "/0:root")) << what;
    // Lookups still answer, from the files.
    ASSERT_TRUE(cache_.FETCH("0:alice")) << what;
  }
  std::filesystem::remove_all(cachedir_);
  // A missing directory is made, root-only whatever the creation mask.
  mode_t old_mask = ::umask(0277);
  EXPECT_TRUE(cache_.STORE("0:root", from_files("0:root")));
  ::umask(old_mask);
  EXPECT_EQ(lstat_of(cachedir_).st_mode & 07777, 0700u);
}

TEST_F(PwDiskTest, EnableRoutesLookupsThroughTheDiskCache) {
  PwDiskCache::enable();
  ASSERT_TRUE(PwDiskCache::SECURE_PWCACHE());
  EXPECT_TRUE(PW::Helpers::istied());
  EXPECT_TRUE(PW::Helpers::skip_uid_cache());

  auto full = PW::getpwnam("alice");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->password, kAliceHash);
  EXPECT_TRUE(std::filesystem::exists(cache_file("0:alice")));
  EXPECT_TRUE(std::filesystem::exists(cache_file("2:1000")));
  EXPECT_EQ(PW::getpwuid_noshadow("1000")->password, "x");
  EXPECT_EQ(PW::getpwuid_name("0"), "root");

  // Read back from the disk in a fresh memory cache, a caller that asked for
  // no shadow data still gets none.
  PW::Cache::clear();
  auto safe = PW::getpwnam_noshadow("alice");
  ASSERT_TRUE(safe);
  EXPECT_EQ(safe->password, "x");
  EXPECT_EQ(safe->shadow_value, "-1");
  EXPECT_EQ(PW::gethomedir("alice"), "/home/alice");

  PwDiskCache::disable();
  EXPECT_FALSE(PW::Helpers::istied());
  EXPECT_FALSE(PwDiskCache::SECURE_PWCACHE());
}

TEST_F(PwDiskTest, DebugLinesNeverShowTheHash) {
  Zembra::Debug::debug_level(4);
  testing::internal::CaptureStderr();
  cache_.FETCH("0:alice");
  PW::Cache::clear();
  cache_.FETCH("0:alice");
  const std::string err = testing::internal::GetCapturedStderr();
  Zembra::Debug::debug_level(0);
  EXPECT_NE(err.find("Zembra::PwDiskCache"), std::string::npos) << err;
  EXPECT_EQ(err.find(kAliceHash), std::string::npos) << err;
}

TEST_F(PwDiskTest, TheReaderIsAlwaysThere) {
  EXPECT_TRUE(Zembra::AdminBin::Serializer::FailOK::LoadModule());
  put(base_ + "/x.json", R"({"a":[1]})");
  auto v = Zembra::AdminBin::Serializer::FailOK::LoadFile(base_ + "/x.json");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["a"][0].to_text(), "1");
  EXPECT_FALSE(Zembra::AdminBin::Serializer::FailOK::LoadFile(base_ + "/missing"));
  EXPECT_FALSE(Zembra::AdminBin::Serializer::FailOK::LoadFile(-1));
}

}  // namespace
