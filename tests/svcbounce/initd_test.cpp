// Finding init scripts, the installed and disabled answers, and PATH.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "errors/exception.h"
#include "data/json.h"
#include "saferun/fork_sync.h"
#include "services/enabled.h"
#include "svcbounce/fake_systemctl.h"
#include "svcbounce/initd.h"

namespace {

namespace SB = Zembra::SvcBounce;

class InitdTest : public ::testing::Test {
 protected:
  Zembra::Test::FakeSystemctl systemctl;  // knows no unit unless told
  std::string dir;
  // Initialised when the fixture is built, before SetUp redirects INIT_D_DIR, so it holds the
  // original value for TearDown.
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
  // An exact match beats a name that begins with the service, and that beats one behind a number
  // prefix. "xnginx" fits none of these, because its prefix is not a number.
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
  // The directory is emptied for each case. Otherwise "nginx-full" from the second case would win
  // over "10-nginx" in the third.
  for (const auto& c : cases) {
    (void)std::system(("rm -rf '" + dir + "'/*").c_str());
    for (const auto& s : c.scripts) script(s);
    // Expected entries are bare file names, while the lookup returns a full path, or an empty
    // string for no match.
    EXPECT_EQ(SB::getinitfile(c.service), c.expected.empty() ? "" : at(c.expected)) << c.service;
  }
}

TEST_F(InitdTest, GetinitfileSkipsHiddenLeftoversDirectoriesAndNonExecutables) {
  script(".nginx");
  script("nginx.rpmnew");
  script("nginx-plain", 0644);
  ::mkdir(at("nginx").c_str(), 0755);
  // One entry wrongly accepted is enough to fail this: "nginx.rpmnew" and "nginx-plain" begin with
  // the service name, and the directory matches it exactly.
  EXPECT_EQ(SB::getinitfile("nginx"), "");
  EXPECT_EQ(SB::Initd::has_service_via_initd("nginx"), 0);
}

TEST_F(InitdTest, GetinitfileAsksSystemdFirst) {
  script("memcached");
  EXPECT_EQ(SB::getinitfile("memcached"), at("memcached"));
  // The script stays where it is and only the unit listing changes, so the empty answer below is
  // due to systemd knowing the service.
  systemctl.show("LoadState=loaded\nActiveState=active\nSubState=running\nMainPID=10\n"
                 "FragmentPath=/lib/systemd/system/memcached.service\nType=simple\n");
  EXPECT_EQ(SB::getinitfile("memcached"), "");
}

TEST_F(InitdTest, HasServiceViaInitdIsExactAndValidatesTheName) {
  script("Nginx");
  EXPECT_EQ(SB::Initd::has_service_via_initd("Nginx"), 1);
  // Case counts here, unlike in getinitfile, which finds "MemCached" for "memcached".
  EXPECT_EQ(SB::Initd::has_service_via_initd("nginx"), 0);
  EXPECT_EQ(SB::Initd::has_service_via_initd(""), 0);
  // A name with a path in it throws, though this one could lead to an existing script; an empty
  // name just gives 0.
  EXPECT_THROW(SB::Initd::has_service_via_initd("../init.d/Nginx"), Zembra::Exception);
  // A missing directory means no scripts and is not an error. TearDown puts the original path
  // back.
  SB::Initd::INIT_D_DIR = dir + "/missing";
  EXPECT_EQ(SB::Initd::has_service_via_initd("Nginx"), 0);
  EXPECT_EQ(SB::getinitfile("Nginx"), "");
}

TEST_F(InitdTest, DisabledAnswers) {
  std::string saved = SB::gl_special_program_path;
  // Pointing the path at a missing program makes the answers independent of what the machine has
  // installed.
  SB::gl_special_program_path = dir + "/no-such-program";
  EXPECT_EQ(SB::is_service_disabled(SB::kFirstSpecialService), 1);
  EXPECT_EQ(SB::_is_installed(SB::kFirstSpecialService), 0);
  // The second needs an init script of one of the probes.
  EXPECT_EQ(SB::_is_installed(SB::kSecondSpecialService), 0);
  script("rsyslogd");
  EXPECT_EQ(SB::_is_installed(SB::kSecondSpecialService), 1);
  // The fixture does not restore this global, so the test does.
  SB::gl_special_program_path = saved;

  const std::string marker = Zembra::Services::Enabled::first_marker("initdtestsvc");
  ::mkdir(Zembra::Services::Enabled::DISABLE_MARKER_DIR, 0755);
  ::unlink(marker.c_str());
  ::rmdir(marker.c_str());
  // The unlink and rmdir above clear a marker of either kind left by an earlier run, so this 0 is
  // a true starting point.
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
  // The directories that exist, in order, leaving out LEFT_OUT.
  auto existing = [](const std::string& left_out) {
    // The expected PATH is built here without setuppath, so the two can be compared. An entry is
    // dropped when stat fails on it, and the colon goes only between entries.
    std::string out;
    for (const char* d : SB::kProgramDirs) {
      struct stat st{};
      if (d == left_out || ::stat(d, &st) != 0) continue;
      out += (out.empty() ? "" : ":") + std::string(d);
    }
    return out;
  };
  SB::setuppath();
  EXPECT_EQ(std::string(::getenv("PATH")), existing(""));
  // Guards against both sides agreeing on a list that lacks the usual directories.
  EXPECT_NE(existing("").find("/usr/bin"), std::string::npos);
  // One directory gone: left out, the others stay in order.  The child
  // hides /usr/local under an empty file system of its own mount namespace
  // and makes only /usr/local/bin there, so /usr/local/sbin is gone
  // whatever the machine keeps in it.
  Zembra::ForkSync f([] {
    // The order matters: unshare gives the child its own mount namespace, and making the tree
    // private keeps the tmpfs from spreading back to the machine. Only then is /usr/local covered.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/usr/local", "tmpfs", 0, "mode=0755") != 0 || ::mkdir("/usr/local/bin", 0755) != 0)
      throw std::runtime_error(std::string("the machine gives no mount namespace with /usr/local replaced: ") +
                               std::strerror(errno));
    SB::setuppath();
    // The child's environment is its own, so the new PATH has to travel back as a return value.
    return Zembra::Data::Value::Array{Zembra::Data::Value(::getenv("PATH"))};
  });
  ASSERT_EQ(f.had_error(), 0) << f.exception();
  ASSERT_EQ(f.return_values().size(), 1u);
  // The parent still sees the machine's own /usr/local. If that has no bin directory, the one the
  // child made is missing from the list and is added at the end.
  std::string expected = existing("/usr/local/sbin");
  if (expected.find("/usr/local/bin") == std::string::npos) expected += ":/usr/local/bin";
  EXPECT_EQ(f.return_values()[0].as_string(), expected);
  EXPECT_EQ(expected.find("/usr/local/sbin"), std::string::npos);
}

}  // namespace
