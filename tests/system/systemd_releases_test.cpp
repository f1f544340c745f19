// The installed command on the releases a server runs, memcached under the
// real systemd (sandbox --systemd): each release file of the fixture table
// becomes the release file of the throwaway root, in its place (/etc or only
// /usr/lib), and status, check and restart must work whether the release has
// a table of its own, takes one of its family's, or gets the generic class.
// memcached is described without a binary of its own (a fixture class in
// the custom-modules directory), so every check asks the package database
// of the release's back-end: dpkg's, or rpm's, which holds a tiny
// "memcached" package built for the purpose.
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
    // The rpm side: rpm's database where the releases keep it, holding a
    // memcached package.
    Ran rpm = run("/bin/sh", {"-c", kRpmSetup});
    ASSERT_EQ(rpm.status, 0) << describe(rpm);
    Ran state = systemctl({"is-system-running"});
    ASSERT_TRUE(state.out.starts_with("running") || state.out.starts_with("degraded"))
        << "these tests need systemd as PID 1 (sandbox --systemd): " << state.out;
    Ran inst = run("/usr/bin/cmake", {"--install", env("ZEMBRA_BUILD_DIR"), "--prefix", kPrefix});
    ASSERT_EQ(inst.status, 0) << describe(inst);
    for (const char* d : {"/usr/local/zembra", "/usr/local/zembra/logs", "/var/zembra", "/etc/zembra",
                          "/etc/zembra/monvexd.d"})
      ::mkdir(d, 0755);
    std::ofstream("/etc/zembra/monvexd.d/memcached") << "";
    const std::string modules = "/var/zembra/custom_modules/Zembra/ServiceManager/Services";
    for (const char* d : {"/var/zembra/custom_modules", "/var/zembra/custom_modules/Zembra",
                          "/var/zembra/custom_modules/Zembra/ServiceManager", modules.c_str()})
      ::mkdir(d, 0755);
    Ran cp = run("/bin/cp", {env("ZEMBRA_BUILD_DIR") + "/fixture-modules/by-package/Zembra/ServiceManager/Services/"
                             "Memcached.so", modules + "/Memcached.so"});
    ASSERT_EQ(cp.status, 0) << describe(cp);
    const std::string link = kSbin + "/svcbounce_memcached";
    if (::access(link.c_str(), X_OK) != 0) { ASSERT_EQ(::symlink((kSbin + "/svcbounce_base").c_str(), link.c_str()), 0); }
    saved_release_ = slurp(kReleaseFile);
    saved_lib_release_ = slurp(kLibReleaseFile);
  }
  static void TearDownTestSuite() {
    install_release(saved_release_);
    std::ofstream(kLibReleaseFile, std::ios::trunc) << saved_lib_release_;
  }

  // The release file of this root becomes TEXT in its place: a plain
  // /etc/os-release (Debian ships a link into /usr/lib), or only
  // /usr/lib/os-release, beside no /etc/os-release or one that points
  // nowhere; no earlier detection is left to be read.
  static void install_release(const std::string& text,
                              Zembra::Test::ReleasePlace place = Zembra::Test::ReleasePlace::Etc) {
    using Zembra::Test::ReleasePlace;
    ::unlink(kReleaseFile.c_str());
    if (place == ReleasePlace::Etc) {
      std::ofstream(kReleaseFile) << text;
    } else {
      std::ofstream(kLibReleaseFile, std::ios::trunc) << text;
      if (place == ReleasePlace::DanglingEtc) ::symlink("../usr/lib/no-such-os-release", kReleaseFile.c_str());
    }
    ::unlink(kOsCache.c_str());
  }

  static inline std::string saved_release_, saved_lib_release_;
  static inline const std::string kLibReleaseFile = "/usr/lib/os-release";
  static constexpr const char* kRpmSetup = R"(
set -e
mkdir -p /etc/rpm /tmp/zt-mc/SPECS
echo '%_dbpath /var/lib/rpm' > /etc/rpm/macros
cat > /tmp/zt-mc/SPECS/memcached.spec <<'SPEC'
Name: memcached
Version: 1.6.18
Release: 1
Summary: The package name only, for the release tests
License: MIT
BuildArch: noarch
%description
The rpm side of the release tests.
%files
SPEC
rpmbuild --quiet --define '_topdir /tmp/zt-mc' -bb /tmp/zt-mc/SPECS/memcached.spec
rpm -i --nodeps /tmp/zt-mc/RPMS/noarch/memcached-1.6.18-1.noarch.rpm 2>/dev/null
rpm -q memcached
)";
};

TEST_F(CommandOnReleases, StatusAndRestartOfMemcached) {
  ASSERT_EQ(systemctl({"start", "memcached"}).status, 0);
  for (const auto& f : Zembra::Test::kReleaseFixtures) {
    SCOPED_TRACE(f.name);
    install_release(f.text, f.place);

    Ran status = run(kSbin + "/svcbounce_memcached", {"--status"});
    EXPECT_EQ(status.status, 0) << describe(status);
    EXPECT_NE(status.out.find(show("memcached.service", "MainPID")), std::string::npos) << describe(status);
    EXPECT_EQ(status.all().find("does not answer"), std::string::npos) << describe(status);
    // The command read this release file, not an older answer.
    EXPECT_EQ(readlink_text(kOsCache),
              std::string("linux|") + f.distro + "|" + f.major + "|" + f.minor + "|" + f.build);

    // The sanity check asks the release's package database.
    Ran check = run(kSbin + "/svcbounce_memcached", {"--check"});
    EXPECT_EQ(check.status, 0) << describe(check);

    const std::string before = show("memcached.service", "MainPID");
    Ran restart = run(kSbin + "/svcbounce_memcached", {"restart"});
    EXPECT_EQ(restart.status, 0) << describe(restart);
    EXPECT_EQ(show("memcached.service", "ActiveState"), "active");
    EXPECT_NE(show("memcached.service", "MainPID"), before);
  }
}

// The package check is really asked: without the rpm package, an rpm-side
// release finds memcached not installed; the generic class on this dpkg
// host asks dpkg, which has it.
TEST_F(CommandOnReleases, ThePackageCheckAsksTheReleasesDatabase) {
  ASSERT_EQ(systemctl({"start", "memcached"}).status, 0);
  Ran gone = run("/bin/sh", {"-c", "rpm -e memcached"});
  ASSERT_EQ(gone.status, 0) << describe(gone);
  struct Row {
    const char* release;
    bool installed;
  } rows[] = {{"almalinux9", false}, {"centos7", false}, {"oracle9", true}, {"arch-rolling", true},
              {"debian-sid", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.release);
    const Zembra::Test::ReleaseFixture* f = nullptr;
    for (const auto& r : Zembra::Test::kReleaseFixtures)
      if (std::string_view(r.name) == row.release) f = &r;
    ASSERT_NE(f, nullptr);
    install_release(f->text, f->place);
    Ran check = run(kSbin + "/svcbounce_memcached", {"--check"});
    EXPECT_EQ(check.status == 0, row.installed) << describe(check);
    if (!row.installed) {
      EXPECT_NE(check.all().find("not installed"), std::string::npos) << describe(check);
    }
  }
  Ran back = run("/bin/sh", {"-c", "rpm -i --nodeps /tmp/zt-mc/RPMS/noarch/memcached-1.6.18-1.noarch.rpm"});
  EXPECT_EQ(back.status, 0) << describe(back);
}

// An upgrade that installs the new release file with its packaged, older
// modification time: the next run reads the new release, not the cache.
TEST_F(CommandOnReleases, TheCacheAfterAnUpgrade) {
  ASSERT_EQ(systemctl({"start", "memcached"}).status, 0);
  install_release(Zembra::Test::kDebian12);
  ASSERT_EQ(run("/usr/bin/touch", {"-d", "2023-06-10 00:00", kReleaseFile}).status, 0);
  Ran status = run(kSbin + "/svcbounce_memcached", {"--status"});
  EXPECT_EQ(status.status, 0) << describe(status);
  ASSERT_EQ(readlink_text(kOsCache), "linux|debian|12|0|0");
  ::sleep(1);
  const std::string upgraded = kReleaseFile + ".dpkg-new";
  for (const auto& f : Zembra::Test::kReleaseFixtures)
    if (std::string_view(f.name) == "debian13") std::ofstream(upgraded, std::ios::trunc) << f.text;
  ASSERT_EQ(run("/usr/bin/touch", {"-d", "2023-06-10 00:00", upgraded}).status, 0);
  ASSERT_EQ(::rename(upgraded.c_str(), kReleaseFile.c_str()), 0);
  status = run(kSbin + "/svcbounce_memcached", {"--status"});
  EXPECT_EQ(status.status, 0) << describe(status);
  EXPECT_EQ(readlink_text(kOsCache), "linux|debian|13|0|0");
}

}  // namespace
