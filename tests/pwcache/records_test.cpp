/*
 * Runs the account record cache against passwd and shadow files whose times are fixed, and checks
 * what ends up in the shared map behind PW::Cache::_cache(). Records enter that map by three
 * paths: a lookup by key, a stored entry that passes validation, and a JSON cache file. Each
 * record carries the times of both account files, and those times decide whether it may still be
 * used. The map outlives a single call, so tests clear it wherever an earlier record could hide a
 * result. Reading hashes and changing file owners need the tests to run as root.
 */
#include <gtest/gtest.h>

#include "data/json.h"
#include "pwcache/load.h"
#include "pwcache/pw_cache.h"
#include "pwcache/validate.h"
#include "pwcache/account_files.h"

namespace PW = Zembra::PwCache;
using Zembra::Data::Value;
using Zembra::Test::kAliceHash;
using Zembra::Test::kPasswdTime;
using Zembra::Test::kShadowTime;

namespace {

class PwRecordsTest : public Zembra::Test::AccountFiles {
 protected:
  // A stored entry in its JSON form, with the given times.
  static Value stored(long long cachetime, long long hcachetime, const std::string& password = kAliceHash) {
    // The two times appear twice: as top-level keys and as the last two of the thirteen elements
    // in contents. Tests that damage an entry rely on these positions, for example index 1 for the
    // password and index 7 for the home directory.
    return Value::object({{"cachetime", Value(cachetime)},
                          {"hcachetime", Value(hcachetime)},
                          {"contents", Value::array({"alice", Value(password), "1000", "100", "", "", "Alice",
                                                     "/home/alice", "/bin/bash", "14", "19500",
                                                     Value(cachetime), Value(hcachetime)})}});
  }
};

// Keys have the form type, colon, value: "0:" looks up by name and "2:" by uid.
TEST_F(PwRecordsTest, LoadReadsTheFilesAndLoadCachedAnswersOnlyWhileTheyAreUnchanged) {
  auto e = PW::Load::load("0:alice");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->contents->password, kAliceHash);  // root reads the shadow file
  EXPECT_EQ(e->cachetime, kPasswdTime);
  EXPECT_EQ(e->hcachetime, kShadowTime);
  // Only the name was loaded, yet the uid key answers too, so one load files the record under both
  // keys.
  EXPECT_TRUE(PW::Load::load_cached("2:1000"));
  EXPECT_FALSE(PW::Load::load("0:nosuch"));
  // A key without a colon and a key with nothing after it both give an empty result, not an
  // exception.
  EXPECT_FALSE(PW::Load::load("nocolon"));
  EXPECT_FALSE(PW::Load::load("0:"));

  // A second account is cached so that the checks below can tell dropping one stale entry from
  // dropping the whole map.
  PW::Load::load("0:root");
  // One stale entry drops the whole memory cache.
  write_passwd(read(conf_ + "/passwd"), kPasswdTime + 1);
  // The text of passwd is the same and only its time moved by one second, which is enough to make
  // the entry stale.
  EXPECT_FALSE(PW::Load::load_cached("0:alice"));
  EXPECT_TRUE(PW::Cache::_cache().empty());
  EXPECT_FALSE(PW::Load::load_cached("0:root"));
}

// Two accounts share uid 0 and toor comes first in the file, so a lookup by uid finds toor. That
// record is kept under its name, but it is neither returned nor filed under "2:0".
TEST_F(PwRecordsTest, UidZeroIsAnsweredOnlyByTheSuperuser) {
  write_passwd("toor:x:0:0:second root:/root:/bin/sh\nroot:x:0:0:root:/root:/bin/bash\n");
  EXPECT_FALSE(PW::Load::load("2:0"));
  ASSERT_TRUE(PW::Cache::_cache().count("0:toor"));
  EXPECT_FALSE(PW::Cache::_cache().count("2:0"));
}

TEST_F(PwRecordsTest, ValidateTakesOnlyCurrentWellFormedEntries) {
  // An entry is accepted when both of its times equal those of the current files, and accepting it
  // also puts it into the memory cache.
  EXPECT_TRUE(PW::Validate::validate("0:alice", stored(kPasswdTime, kShadowTime)));
  ASSERT_TRUE(PW::Cache::_cache().count("0:alice"));
  EXPECT_EQ(PW::Cache::_cache().at("0:alice").contents->password, kAliceHash);
  // The cache now holds a real password hash, so it no longer counts as safe.
  EXPECT_FALSE(PW::Cache::is_safe());
  // A hash read back from the store is never shown to a caller that did not
  // ask for shadow data.
  EXPECT_EQ(PW::Cache::_cache().at("0:alice").contents->without_shadow().password, "x");

  // Each value below starts as a good entry and is damaged in one way, so a refusal can be traced
  // to that one defect.
  Value text_contents = stored(kPasswdTime, kShadowTime);
  text_contents["contents"] = Value("alice");
  Value map_contents = stored(kPasswdTime, kShadowTime);
  map_contents["contents"] = Value::object({{"name", "alice"}});
  Value empty_contents = stored(kPasswdTime, kShadowTime);
  empty_contents["contents"] = Value::array();
  Value short_contents = stored(kPasswdTime, kShadowTime);
  // Removes the trailing shadow time from contents, leaving twelve elements while the top-level
  // hcachetime is still there.
  short_contents["contents"].as_array().pop_back();
  Value nested = stored(kPasswdTime, kShadowTime);
  // Index 7 is the home directory. A list in its place keeps the count at thirteen, so counting
  // elements alone would not catch it.
  nested["contents"][7] = Value::array({"/home"});
  Value no_times = stored(kPasswdTime, kShadowTime);
  no_times.erase("cachetime");
  // The time cases are one second too old for one file each, which shows that both files are
  // compared. A shadow time of 0 is refused as well.
  const std::pair<const char*, Value> bad[] = {
      {"contents a text", text_contents},
      {"contents a map", map_contents},
      {"contents empty", empty_contents},
      {"twelve fields", short_contents},
      {"a nested field", nested},
      {"no password time", no_times},
      {"an old password file", stored(kPasswdTime - 1, kShadowTime)},
      {"an old shadow file", stored(kPasswdTime, kShadowTime - 1)},
      {"shadow time 0", stored(kPasswdTime, 0)},
      {"not an object", Value("0:alice")},
  };
  for (const auto& [what, entry] : bad) {
    // Clearing first means that a record found afterwards can only come from this case: a refused
    // entry must leave nothing behind.
    PW::Cache::clear();
    EXPECT_FALSE(PW::Validate::validate("0:alice", entry)) << what;
    EXPECT_TRUE(PW::Cache::_cache().empty()) << what;
  }
}

// Without access to the shadow file its time cannot be confirmed, so even an entry with correct
// times is refused. A stored shadow time of 0 must not pass as a match for the unreadable file
// either.
TEST_F(PwRecordsTest, AProcessThatCannotReadTheShadowFileNeverValidates) {
  const Value entry = stored(kPasswdTime, kShadowTime);
  const Value stored_zero = stored(kPasswdTime, 0);
  // The lambda turns the answer into an int, so 0 here means refused.
  EXPECT_EQ(as_user(65534, [&] { return PW::Validate::validate("0:alice", entry) ? 1 : 0; }), 0);
  EXPECT_EQ(as_user(65534, [&] { return PW::Validate::validate("0:alice", stored_zero) ? 1 : 0; }), 0);
}

TEST_F(PwRecordsTest, CacheFilesLoadAsAListOrAnObjectFromRootOnly) {
  const std::string list_file = base_ + "/list.json", object_file = base_ + "/object.json";
  // The list form is the bare contents array, which carries its times only as its last two
  // elements. The object form has them at the top level too.
  put(list_file, Zembra::JSON::Dump(stored(kPasswdTime, kShadowTime)["contents"]));
  put(object_file, Zembra::JSON::Dump(stored(kPasswdTime, kShadowTime)));
  for (const auto& f : {list_file, object_file}) {
    // Without this, the second file could pass on the record left by the first.
    PW::Cache::clear();
    EXPECT_EQ(PW::Load::load_pw_cache_file(f), "alice") << f;
    ASSERT_TRUE(PW::Cache::_cache().count("2:1000")) << f;
  }

  // The content stays the same and only the owner changes, so the refusal comes from the owner
  // check. The next call shows that no_owner_check lifts it.
  ASSERT_EQ(::chown(list_file.c_str(), 1000, 1000), 0);
  EXPECT_FALSE(PW::Load::load_pw_cache_file(list_file));
  EXPECT_EQ(PW::Load::load_pw_cache_file(list_file, {.no_owner_check = true}), "alice");
  // The given owner 0 is the accepted one, so it is the given mtime of 0 that gets the file
  // refused.
  EXPECT_FALSE(PW::Load::load_pw_cache_file(object_file, {.owner = 0, .mtime = 0}));

  PW::Cache::clear();
  // keep_forever replaces the two times inside contents with kForever, while the entry's own
  // cachetime keeps the value read from the file.
  EXPECT_EQ(PW::Load::load_pw_cache_file(object_file, {.keep_forever = true}), "alice");
  const auto& entry = PW::Cache::_cache().at("0:alice");
  EXPECT_EQ(entry.cachetime, kPasswdTime);
  EXPECT_EQ(entry.contents->passwd_mtime, PW::Load::kForever);
  EXPECT_EQ(entry.contents->shadow_mtime, PW::Load::kForever);

  // Files that are not a record give nothing.
  const std::pair<const char*, std::string> bad[] = {
      {"empty", ""}, {"not JSON", "alice:x:1000"}, {"truncated", R"({"contents":["alice","x")"},
      {"a scalar", "42"}, {"no contents", R"({"cachetime":1})"}};
  // These files are written by root like the good ones, so the owner check passes and the content
  // decides.
  for (const auto& [what, text] : bad) {
    put(base_ + "/bad.json", text);
    EXPECT_FALSE(PW::Load::load_pw_cache_file(base_ + "/bad.json")) << what;
  }
  EXPECT_FALSE(PW::Load::load_pw_cache_file(base_ + "/missing.json"));
}

TEST_F(PwRecordsTest, InvalidateDropsTheEntryAndItsFilesAndKeepsToItsDirectories) {
  // Every place that can hold a copy of the record is filled first: the key files in cachedir_,
  // the per-user file under userpwcache, the files named in kConfCacheFiles, and the memory cache.
  ASSERT_EQ(::mkdir(cachedir_.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((product_ + "/userpwcache").c_str(), 0700), 0);
  put(cachedir_ + "/0:alice", "{}");
  put(cachedir_ + "/2:1000", "{}");
  put(product_ + "/userpwcache/alice", "{}");
  for (auto name : PW::Validate::kConfCacheFiles) put(conf_ + "/" + std::string(name), "x");
  PW::Load::load("0:alice");

  // The slash is dropped from the value, so "al/ice" becomes "alice" and matches the key
  // "0:alice". The type name "user" stands for 0, as "uid" does for 2 further down.
  PW::Validate::invalidate("user", "al/ice");
  EXPECT_FALSE(PW::Cache::_cache().count("0:alice"));
  // Invalidating by name leaves the uid copy of the same account alone, both in memory and on
  // disk. It takes a separate call for the uid.
  EXPECT_TRUE(PW::Cache::_cache().count("2:1000"));
  EXPECT_FALSE(std::filesystem::exists(cachedir_ + "/0:alice"));
  EXPECT_FALSE(std::filesystem::exists(product_ + "/userpwcache/alice"));
  EXPECT_TRUE(std::filesystem::exists(cachedir_ + "/2:1000"));
  for (auto name : PW::Validate::kConfCacheFiles) EXPECT_FALSE(std::filesystem::exists(conf_ + "/" + std::string(name)));
  // Only the derived files in conf_ go. The passwd file beside them must stay.
  EXPECT_TRUE(std::filesystem::exists(conf_ + "/passwd"));

  PW::Validate::invalidate("uid", "1000");
  EXPECT_FALSE(PW::Cache::_cache().count("2:1000"));
  EXPECT_FALSE(std::filesystem::exists(cachedir_ + "/2:1000"));

  // A key cannot climb out of the directories.
  put(product_ + "/victim", "keep");
  // Used as it stands, this value would lead from userpwcache up to product_/victim. With the
  // slash dropped it is the plain name "..victim".
  PW::Validate::invalidate("user", "../victim");
  PW::Validate::invalidate("2", "/../../victim");
  EXPECT_EQ(read(product_ + "/victim"), "keep");
}

TEST_F(PwRecordsTest, DumpRecListsFieldsInOrderAndMasksThePassword) {
  // The keys come out in alphabetical order, and the hash is replaced by eight asterisks whatever
  // its length.
  const std::string text = PW::Validate::dump_rec(stored(kPasswdTime, kShadowTime));
  EXPECT_EQ(text.find(kAliceHash), std::string::npos) << text;
  EXPECT_EQ(text, "cachetime=1000000; contents=alice,********,1000,100,,,Alice,/home/alice,/bin/bash,14,19500,"
                  "1000000,1000500; hcachetime=1000500");
  // The placeholder "x" is no hash and is printed as it is.
  EXPECT_NE(PW::Validate::dump_rec(stored(1, 1, "x")).find("alice,x,1000"), std::string::npos);
  // A value that is not an object comes back as its own text.
  EXPECT_EQ(PW::Validate::dump_rec(Value("plain")), "plain");
}

}  // namespace
