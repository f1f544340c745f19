// Finding init scripts, the installed and disabled answers, and PATH.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "errors/exception.h"
#include "svcbounce/fake_systemctl.h"
#include "svcbounce/initd.h"

namespace {

namespace SB = Zembra::SvcBounce;

class InitdTest : public ::testing::Test {
 protected:
  Zembra::Test::FakeSystemctl systemctl;  // knows no unit unless told
  std::string dir;
  std::string saved_dir = SB::Initd::INIT_D_DIR;

  void SetUp() override {
    char tmpl[] = "/tmp/initd-test.XXXXXX";
    dir = ::mkdtemp(tmpl);
    SB::Initd::INIT_D_DIR = dir;
  }
  void TearDown() override {
    SB::Initd::INIT_D_DIR = saved_dir;
    (void)std::system(("rm -rf '" + dir + "'").c_str());
  }
  void script(const std::string& name, mode_t mode = 0755) const {
    std::string path = dir + "/" + name;
    std::ofstream(path) << "#!/bin/sh\nexit 0\n";
    ::chmod(path.c_str(), mode);
  }
  std::string at(const std::string& name) const { return dir + "/" + name; }
};

TEST_F(InitdTest, GetinitfileChoosesExactThenPartialThenNumbered) {
  struct Case {
    std::vector<std::string> scripts;
    std::string service;
    std::string expected;  // "" for none
  };
  const std::vector<Case> cases = {
      {{"memcached-extra", "MemCached"}, "memcached", "MemCached"},  // exact, any case
      {{"10-nginx", "nginx-full"}, "nginx", "nginx-full"},            // partial over numeric
      {{"10-nginx"}, "nginx", "10-nginx"},
      {{"xnginx"}, "nginx", ""},
      {{"a.b", "axb"}, "a.b", "a.b"},       // the dot is literal
      {{"axb"}, "a.b", ""},
      {{"c++d"}, "c++", "c++d"},
      {{"clamd"}, "clamd", ""},             // never looked for
  };
  for (const auto& c : cases) {
    (void)std::system(("rm -rf '" + dir + "'/*").c_str());
    for (const auto& s : c.scripts) script(s);
    EXPECT_EQ(SB::getinitfile(c.service), c.expected.empty() ? "" : at(c.expected)) << c.service;
  }
}

TEST_F(InitdTest, GetinitfileSkipsHiddenLeftoversDirectoriesAndNonExecutables) {
  script(".nginx");
  script("nginx.rpmnew");
  script("nginx-plain", 0644);
  ::mkdir(at("nginx").c_str(), 0755);
  EXPECT_EQ(SB::getinitfile("nginx"), "");
  EXPECT_EQ(SB::Initd::has_service_via_initd("nginx"), 0);
}

TEST_F(InitdTest, GetinitfileAsksSystemdFirst) {
  script("memcached");
  EXPECT_EQ(SB::getinitfile("memcached"), at("memcached"));
  systemctl.show("LoadState=loaded\nActiveState=active\nSubState=running\nMainPID=10\n"
                 "FragmentPath=/lib/systemd/system/memcached.service\nType=simple\n");
  EXPECT_EQ(SB::getinitfile("memcached"), "");
}

TEST_F(InitdTest, HasServiceViaInitdIsExactAndValidatesTheName) {
  script("Nginx");
  EXPECT_EQ(SB::Initd::has_service_via_initd("Nginx"), 1);
  EXPECT_EQ(SB::Initd::has_service_via_initd("nginx"), 0);
  EXPECT_EQ(SB::Initd::has_service_via_initd(""), 0);
  EXPECT_THROW(SB::Initd::has_service_via_initd("../init.d/Nginx"), Zembra::Exception);
  SB::Initd::INIT_D_DIR = dir + "/missing";
  EXPECT_EQ(SB::Initd::has_service_via_initd("Nginx"), 0);
  EXPECT_EQ(SB::getinitfile("Nginx"), "");
}

TEST_F(InitdTest, DisabledAnswers) {
  std::string saved = SB::gl_special_program_path;
  SB::gl_special_program_path = dir + "/no-such-program";
  EXPECT_EQ(SB::is_service_disabled(SB::kFirstSpecialService), 1);
  EXPECT_EQ(SB::_is_installed(SB::kFirstSpecialService), 0);
  // The second needs an init script of one of the probes.
  EXPECT_EQ(SB::_is_installed(SB::kSecondSpecialService), 0);
  script("rsyslogd");
  EXPECT_EQ(SB::_is_installed(SB::kSecondSpecialService), 1);
  SB::gl_special_program_path = saved;

  const std::string marker = std::string(SB::kDisableMarkerPrefix) + "initdtestsvc" + SB::kDisableMarkerSuffix;
  ::unlink(marker.c_str());
  ::rmdir(marker.c_str());
  EXPECT_EQ(SB::is_service_disabled("initdtestsvc"), 0);
  ::mkdir(marker.c_str(), 0755);
  EXPECT_EQ(SB::is_service_disabled("initdtestsvc"), 0);  // a directory does not count
  ::rmdir(marker.c_str());
  std::ofstream(marker) << "";
  EXPECT_EQ(SB::is_service_disabled("initdtestsvc"), 1);
  ::unlink(marker.c_str());
  EXPECT_THROW(SB::is_service_disabled("../x"), Zembra::Exception);
}

TEST_F(InitdTest, SetuppathKeepsExistingDirectoriesInOrder) {
  SB::setuppath();
  std::string expected;
  for (const char* d : SB::kProgramDirs) {
    struct stat st{};
    if (::stat(d, &st) != 0) continue;
    expected += (expected.empty() ? "" : ":") + std::string(d);
  }
  EXPECT_EQ(std::string(::getenv("PATH")), expected);
  EXPECT_NE(expected.find("/usr/bin"), std::string::npos);
  // One directory gone: left out, the others stay in order.
  if (::rmdir("/usr/local/sbin") != 0 && errno != ENOENT) GTEST_SKIP() << "/usr/local/sbin is in use";
  SB::setuppath();
  EXPECT_EQ(std::string(::getenv("PATH")).find("/usr/local/sbin"), std::string::npos);
  EXPECT_EQ(std::string(::getenv("PATH")).rfind("/bin:/usr/bin", 0), 0u);
  ::mkdir("/usr/local/sbin", 0755);
}

}  // namespace
