#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <cstring>
#include <fstream>
#include <map>

#include "errors/carp.h"
#include "errors/exception.h"
#include "pwcache/cache.h"
#include "pwcache/find.h"
#include "pwcache/helpers.h"
#include "pwcache/nscd_check.h"
#include "pwcache/pw_cache.h"
#include "pwcache/pw_utils.h"
#include "support/child_wait.h"

namespace PW = Zembra::PwCache;

namespace {

const std::string kDir = "/tmp/pwcache-etc";
constexpr const char* kRootHash = "$6$salt$roothash";
constexpr const char* kAliceHash = "$6$salt$alicehash";

void write_file(const std::string& path, const std::string& content, time_t mtime) {
  std::ofstream(path, std::ios::trunc) << content;
  struct utimbuf t {mtime, mtime};
  ::utime(path.c_str(), &t);
}

class PwCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(kDir.c_str(), 0755);
    PW::Helpers::default_conf_dir = kDir;
    write_file(kDir + "/passwd",
               "root:x:0:0:root:/root:/bin/bash\n"
               "toor:x:0:0:second root:/root:/bin/sh\n"
               "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
               "al:x:100:10:Al:/home/al:/bin/sh\n"
               "alice:x:1000:100:Alice:/home/alice:/bin/bash\n"
               "bob:x:10:1000:Bob:/home/bob:\n",
               1000000);
    write_file(kDir + "/shadow",
               std::string("root:") + kRootHash + ":19000:0:99999:7:::\n" +
                   "alice:" + kAliceHash + ":19500:0:99999:14:::\n",
               1000000);
    PW::Cache::clear();
    PW::Helpers::deinit();
    saved_fd_ = Zembra::Carp::err_fd;
    warn_path_ = kDir + "/warnings";
    warn_fd_ = ::open(warn_path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    Zembra::Carp::err_fd = warn_fd_;
    saved_format_ = Zembra::Carp::OUTPUT_FORMAT;
    Zembra::Carp::OUTPUT_FORMAT = std::string(Zembra::Carp::kFormatNone);
  }
  void TearDown() override {
    Zembra::Carp::err_fd = saved_fd_;
    Zembra::Carp::OUTPUT_FORMAT = saved_format_;
    ::close(warn_fd_);
    PW::Cache::clear();
    PW::Helpers::deinit();
    PW::Helpers::default_conf_dir = "/etc";
  }
  std::string warnings() {
    std::ifstream in(warn_path_);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  int saved_fd_ = 2, warn_fd_ = -1;
  std::string warn_path_, saved_format_;
};

TEST_F(PwCacheTest, SingleValuesAndTheUidZeroKey) {
  EXPECT_EQ(PW::getpwuid_name("0"), "root");
  EXPECT_EQ(PW::getpwnam_uid("alice"), "1000");
  // The second name with uid 0 is cached under its name only.
  EXPECT_EQ(PW::getpwnam_noshadow("toor")->gecos, "second root");
  EXPECT_EQ(PW::Cache::_cache().count("2:0"), 1u);
  EXPECT_EQ(PW::Cache::_cache().at("2:0").contents->name, "root");
  EXPECT_EQ(PW::getpwuid_name("0"), "root");
  EXPECT_FALSE(PW::getpwnam_uid("nosuch"));
  EXPECT_FALSE(PW::getpwuid_name("4242"));
  // Arguments of the wrong form give nothing, without a warning.
  for (const char* bad : {"", "ali:ce", "a\nb", "a b"}) EXPECT_FALSE(PW::getpwnam(bad)) << bad;
  for (const char* bad : {"", "1x", "-1", "0:0"}) EXPECT_FALSE(PW::getpwuid(std::string_view(bad))) << bad;
  EXPECT_EQ(warnings(), "");
}

TEST_F(PwCacheTest, FullRecordsCarryTheShadowFieldsOnlyWhenAskedFor) {
  auto full = PW::getpwnam("alice");
  ASSERT_TRUE(full);
  auto f = full->fields();
  ASSERT_EQ(f.size(), 13u);
  EXPECT_EQ(f[1], kAliceHash);
  EXPECT_EQ(f[9], "14");
  EXPECT_EQ(f[10], "19500");
  EXPECT_EQ(f[11], "1000000");
  EXPECT_EQ(f[12], "1000000");
  EXPECT_FALSE(PW::Cache::is_safe());

  // The cache now holds alice's hash; a caller that asked for no shadow
  // data must not get it, by name or by uid.
  for (const auto& r : {PW::getpwnam_noshadow("alice"), PW::getpwuid_noshadow("1000")}) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->password, "x");
    EXPECT_EQ(r->shadow_value, "-1");
    EXPECT_EQ(r->last_change, "-1");
    EXPECT_EQ(r->home, "/home/alice");
  }
  // Nor through the fixed keys, which are answered without a file check.
  ASSERT_TRUE(PW::getpwnam("root"));
  EXPECT_EQ(PW::getpwnam("root")->password, kRootHash);
  EXPECT_EQ(PW::getpwnam_noshadow("root")->password, "x");
  EXPECT_EQ(PW::getpwuid_noshadow("0")->password, "x");
  EXPECT_EQ(PW::gethomedir("alice"), "/home/alice");

  PW::Cache::pwmksafecache();
  EXPECT_TRUE(PW::Cache::is_safe());
  EXPECT_EQ(PW::Cache::_cache().at("0:alice").contents->password, "x");
}

TEST_F(PwCacheTest, NoShadowLookupsNeverOpenTheShadowFile) {
  ::unlink((kDir + "/shadow").c_str());
  auto r = PW::getpwnam_noshadow("alice");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->fields()[1], "x");
  EXPECT_EQ(r->fields()[9], "-1");
  EXPECT_EQ(warnings(), "");
  // A full lookup without the shadow file warns and gives the plain record.
  PW::Cache::clear();
  r = PW::getpwnam("alice");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->password, "x");
  EXPECT_NE(warnings().find("shadow"), std::string::npos);
}

TEST_F(PwCacheTest, ACachedPlainRecordIsReadAgainForAFullLookup) {
  ASSERT_EQ(PW::getpwnam_noshadow("alice")->password, "x");
  EXPECT_EQ(PW::getpwnam("alice")->password, kAliceHash);
}

TEST_F(PwCacheTest, AChangedPasswordFileClearsTheCacheButNotTheFixedKeys) {
  ASSERT_EQ(PW::getpwnam_noshadow("root")->shell, "/bin/bash");
  ASSERT_EQ(PW::getpwnam_noshadow("alice")->shell, "/bin/bash");
  ASSERT_EQ(PW::getpwnam_noshadow("bob")->gecos, "Bob");
  write_file(kDir + "/passwd",
             "root:x:0:0:root:/root:/bin/zsh\n"
             "alice:x:1000:100:Alice:/home/alice:/bin/dash\n"
             "bob:x:10:1000:Bob:/home/bob:\n",
             2000000);
  EXPECT_EQ(PW::getpwnam_noshadow("alice")->shell, "/bin/dash");
  EXPECT_EQ(PW::Cache::_cache().count("0:bob"), 0u);  // the whole cache went
  EXPECT_EQ(PW::getpwnam_noshadow("root")->shell, "/bin/zsh");  // root was dropped with it
  write_file(kDir + "/passwd", "root:x:0:0:root:/root:/bin/ksh\n", 3000000);
  EXPECT_EQ(PW::getpwnam_noshadow("root")->shell, "/bin/zsh");  // fixed key: from the cache
}

TEST_F(PwCacheTest, FieldSearchIsExact) {
  EXPECT_EQ(PW::getpwuid_name("10"), "bob");      // not al's gid 10, not uid 100
  EXPECT_EQ(PW::getpwuid_name("100"), "al");
  EXPECT_EQ(PW::getpwnam_uid("al"), "100");        // not alice
  EXPECT_EQ(PW::getpwnam_noshadow("bob")->shell, "");  // trailing empty field
}

TEST_F(PwCacheTest, LinesAcrossChunkBoundaries) {
  std::string filler;
  for (int i = 0; filler.size() < 131072 - 20; ++i)
    filler += "user" + std::to_string(i) + ":x:" + std::to_string(20000 + i) + ":1::/h:/bin/sh\n";
  filler.resize(filler.rfind('\n', 131072 - 15) + 1);
  std::string content = filler + "straddler:x:777:1:S:/home/s:/bin/sh\nlast:x:778:1::/:\n";
  ASSERT_LT(filler.size(), 131072u);
  ASSERT_GT(filler.size() + 36, 131072u);
  write_file(kDir + "/passwd", content, 4000000);
  const size_t saved = PW::Find::PW_CHUNK_SIZE;
  for (size_t chunk : {size_t(131072), size_t(7), size_t(1)}) {
    PW::Find::PW_CHUNK_SIZE = chunk;
    PW::Cache::clear();
    EXPECT_EQ(PW::getpwnam_uid("straddler"), "777") << chunk;
    PW::Cache::clear();
    EXPECT_EQ(PW::getpwuid_name("778"), "last") << chunk;
    PW::Cache::clear();
    EXPECT_EQ(PW::getpwuid_name("20000"), "user0") << chunk;
  }
  PW::Find::PW_CHUNK_SIZE = saved;
}

class MapCache : public PW::Helpers::AttachedCache {
 public:
  std::map<std::string, PW::PwRecord> entries;
  std::optional<PW::PwRecord> get(const std::string& key) override {
    auto it = entries.find(key);
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }
};

TEST_F(PwCacheTest, AnAttachedCacheAloneAnswers) {
  auto attached = std::make_shared<MapCache>();
  PW::PwRecord carol;
  carol.name = "carol";
  carol.uid = "2000";
  carol.password = "$6$x$carolhash";
  carol.passwd_field = "x";
  carol.has_shadow_data = true;
  attached->entries["0:carol"] = carol;
  PW::Helpers::init(attached);
  EXPECT_TRUE(PW::Helpers::istied());
  EXPECT_FALSE(PW::Helpers::skip_uid_cache());
  EXPECT_EQ(PW::getpwnam("carol")->password, "$6$x$carolhash");
  EXPECT_EQ(PW::getpwnam_noshadow("carol")->password, "x");
  EXPECT_FALSE(PW::getpwnam("alice"));  // in the files, not in the cache
  PW::Helpers::deinit();
  EXPECT_TRUE(PW::getpwnam("alice"));
}

TEST_F(PwCacheTest, NonRootWithTheNameServiceCacheAsksTheSystem) {
  // A listening socket where the daemon's would be.
  const std::string sock = kDir + "/nscd.sock";
  ::unlink(sock.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  ::chmod(sock.c_str(), 0777);
  std::string saved = Zembra::NSCD::Constants::NSCD_SOCKET;
  Zembra::NSCD::Constants::NSCD_SOCKET = sock;
  Zembra::NSCD::Check::_reset();
  int before = Zembra::NSCD::Check::_connect_count();
  EXPECT_EQ(Zembra::NSCD::Check::nscd_is_running(), 1);
  EXPECT_EQ(Zembra::NSCD::Check::nscd_is_running(), 1);
  EXPECT_EQ(Zembra::NSCD::Check::_connect_count(), before + 1);  // kept for 600 s

  pid_t child = ::fork();
  if (child == 0) {
    if (::setresgid(65534, 65534, 65534) || ::setresuid(65534, 65534, 65534)) ::_exit(99);
    Zembra::NSCD::Check::_reset();
    auto r = PW::getpwuid("0");  // the system's root, not the test files'
    if (!r) ::_exit(1);
    auto f = r->fields();
    if (f[0] != "root" || f[9] != "-1" || f[10] != "-1" || f[11] != "0" || f[12] != "0") ::_exit(2);
    if (!PW::Cache::_cache().empty()) ::_exit(3);  // not cached
    ::_exit(0);
  }
  int status = Zembra::Test::wait_child(child, "the child that read the cache").value_or(-1);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(fd);
  ::unlink(sock.c_str());
  Zembra::NSCD::Check::_reset();
  EXPECT_EQ(Zembra::NSCD::Check::nscd_is_running(), 0);
  Zembra::NSCD::Constants::NSCD_SOCKET = saved;
  Zembra::NSCD::Check::_reset();
}

TEST_F(PwCacheTest, NormalizeToUid) {
  EXPECT_EQ(Zembra::PwUtils::normalize_to_uid("0"), "0");
  EXPECT_EQ(Zembra::PwUtils::normalize_to_uid("4242"), "4242");
  EXPECT_EQ(Zembra::PwUtils::normalize_to_uid("alice"), "1000");
  try {
    Zembra::PwUtils::normalize_to_uid("nosuch");
    FAIL();
  } catch (const Zembra::Exception& e) {
    EXPECT_EQ(e.kind(), "UserNotFound");
    EXPECT_EQ(e.get("name"), "nosuch");
  }
  try {
    Zembra::PwUtils::normalize_to_uid("");
    FAIL();
  } catch (const Zembra::Exception& e) {
    EXPECT_EQ(e.kind(), "MissingParameter");
  }
}

// The forwarder loads the builder and hands the call on; the builder fills
// the memory cache with every account and no password data, and the
// lookups answer from it without the files.
TEST_F(PwCacheTest, PasswordlessCacheComesFromThePasswordFile) {
  // A hash in the password file itself must not enter the cache either.
  std::ofstream(kDir + "/passwd", std::ios::app) << "legacy:$1$old$hash:2000:2000:Legacy:/home/legacy:/bin/sh\n";
  struct utimbuf t {1000000, 1000000};
  ::utime((kDir + "/passwd").c_str(), &t);
  PW::Cache::is_safe(false);
  EXPECT_EQ(PW::init_passwdless_pwcache(), 7);
  EXPECT_EQ(PW::init_passwdless_pwcache(), 7);  // through the function now in its place
  auto& cache = PW::Cache::_cache();
  EXPECT_EQ(cache.size(), 7u + 6u);  // every name; every uid but the second uid 0
  for (const auto& [key, entry] : cache) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(entry.contents);
    EXPECT_EQ(entry.contents->password, "x");
    EXPECT_EQ(entry.contents->shadow_value, "-1");
    EXPECT_EQ(entry.contents->last_change, "-1");
    EXPECT_EQ(entry.cachetime, 1000000);
    EXPECT_EQ(entry.hcachetime, 1000000);
  }
  EXPECT_EQ(cache.at("2:0").contents->name, "root");
  EXPECT_EQ(cache.at("0:toor").contents->gecos, "second root");
  EXPECT_EQ(cache.at("2:2000").contents->home, "/home/legacy");
  EXPECT_TRUE(PW::Cache::is_safe());
  EXPECT_TRUE(PW::Cache::pwcache_inited());

  // Answered from the cache: the password file is not needed any more.
  ASSERT_EQ(::rename((kDir + "/passwd").c_str(), (kDir + "/passwd.away").c_str()), 0);
  EXPECT_EQ(PW::getpwuid_noshadow_name("2000"), "legacy");
  EXPECT_EQ(PW::getpwnam_noshadow("bob")->home, "/home/bob");
  ASSERT_EQ(::rename((kDir + "/passwd.away").c_str(), (kDir + "/passwd").c_str()), 0);
  EXPECT_EQ(warnings(), "");

  // Without a password file: 0, and a warning.
  ::unlink((kDir + "/passwd").c_str());
  EXPECT_EQ(PW::init_passwdless_pwcache(), 0);
  EXPECT_NE(warnings().find("password file"), std::string::npos) << warnings();
}

}  // namespace
