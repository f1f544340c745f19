// The installed command on the releases a server runs, memcached under the
// real systemd (sandbox --systemd): each release file of the fixture table
// becomes /etc/os-release of the throwaway root, and status and restart must
// work whether the release has a table of its own, takes its family's
// newest one, or gets the generic class.
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "data/panel_paths.h"
#include "os/release_fixtures.h"
#include "system/system_support.h"

namespace {

using namespace SystemSupport;

const std::string kPrefix = "/usr/local";
const std::string kSbin(Zembra::PanelPaths::BIN_DIR);
const std::string kReleaseFile = "/etc/os-release";
// Where detection keeps what it read (one link per server).
const std::string kOsCache = "/var/zembra/caches/os_info";

std::string readlink_text(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

class CommandOnReleases : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Ran state = systemctl({"is-system-running"});
    ASSERT_TRUE(state.out.starts_with("running") || state.out.starts_with("degraded"))
        << "these tests need systemd as PID 1 (sandbox --systemd): " << state.out;
    Ran inst = run("/usr/bin/cmake", {"--install", env("ZEMBRA_BUILD_DIR"), "--prefix", kPrefix});
    ASSERT_EQ(inst.status, 0) << describe(inst);
    for (const char* d : {"/usr/local/zembra", "/usr/local/zembra/logs", "/var/zembra", "/etc/zembra",
                          "/etc/zembra/monvexd.d"})
      ::mkdir(d, 0755);
    std::ofstream("/etc/zembra/monvexd.d/memcached") << "";
    const std::string link = kSbin + "/svcbounce_memcached";
    if (::access(link.c_str(), X_OK) != 0) { ASSERT_EQ(::symlink((kSbin + "/svcbounce_base").c_str(), link.c_str()), 0); }
    saved_release_ = slurp(kReleaseFile);
  }
  static void TearDownTestSuite() { install_release(saved_release_); }

  // The release file of this root becomes TEXT, a plain file (Debian ships
  // a link into /usr/lib), and no earlier detection is left to be read.
  static void install_release(const std::string& text) {
    ::unlink(kReleaseFile.c_str());
    std::ofstream(kReleaseFile) << text;
    ::unlink(kOsCache.c_str());
  }

  static inline std::string saved_release_;
};

TEST_F(CommandOnReleases, StatusAndRestartOfMemcached) {
  ASSERT_EQ(systemctl({"start", "memcached"}).status, 0);
  for (const auto& f : Zembra::Test::kReleaseFixtures) {
    SCOPED_TRACE(f.name);
    install_release(f.text);

    Ran status = run(kSbin + "/svcbounce_memcached", {"--status"});
    EXPECT_EQ(status.status, 0) << describe(status);
    EXPECT_NE(status.out.find(show("memcached.service", "MainPID")), std::string::npos) << describe(status);
    EXPECT_EQ(status.all().find("does not answer"), std::string::npos) << describe(status);
    // The command read this release file, not an older answer.
    EXPECT_EQ(readlink_text(kOsCache),
              std::string("linux|") + f.distro + "|" + f.major + "|" + f.minor + "|" + f.build);

    const std::string before = show("memcached.service", "MainPID");
    Ran restart = run(kSbin + "/svcbounce_memcached", {"restart"});
    EXPECT_EQ(restart.status, 0) << describe(restart);
    EXPECT_EQ(show("memcached.service", "ActiveState"), "active");
    EXPECT_NE(show("memcached.service", "MainPID"), before);
  }
}

}  // namespace
