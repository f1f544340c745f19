// The rpm and dnf wrappers and the yum back-end.  This machine has neither
// tool: inside the throwaway root /usr/bin/rpm and /usr/bin/dnf are links to
// the fixture program pkgr_rpm, which answers from a small text database.
#include "pkgr/yum.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "errors/exception.h"
#include "pkgr/pkgr.h"
#include "pkgr/pkgr_fixture.h"
#include "pkgr/rpm.h"
#include "pkgr/yum_tool.h"
#include "os/os.h"
#include "os/sys_bootstrap.h"
#include "logging/finally.h"
#include "saferun/fixture.h"

namespace {

using Zembra::Binaries::Rpm;
using Zembra::Pkgr::Yum;

class YumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir("/var/lib/pkgr-fixture", 0755);
    for (const char* tool : {"/usr/bin/rpm", "/usr/bin/dnf", "/usr/bin/repoquery"}) {
      ::unlink(tool);
      ASSERT_EQ(::symlink(Zembra::Test::fixture_path("pkgr_rpm").c_str(), tool), 0) << tool;
    }
    std::ofstream("/var/lib/pkgr-fixture/rpmdb", std::ios::trunc)
        << "bash|5.1.8-6.el9|x86_64|/bin/sh,bash|glibc >= 2.34,filesystem|/usr/bin/bash,/bin/bash|The shell\n"
        << "glibc|2.34-60.el9|x86_64|libc.so.6||/usr/lib64/libc.so.6|C library\n"
        << "nginx|1.20.1-14.el9|x86_64|webserver|bash|/usr/sbin/nginx|Web server\n"
        << "rpm|4.16.1.3-29.el9|x86_64||||Package manager\n";
    std::ofstream("/var/lib/pkgr-fixture/versionlock", std::ios::trunc)
        << "nginx-1:1.20.1-14.el9.*\n"
        << "glibc-2.34-60.el9.x86_64\n"
        << "mariadb.*\n";
  }
  void TearDown() override {
    ::unlink("/usr/bin/rpm");
    ::unlink("/usr/bin/dnf");
    ::unlink("/usr/bin/repoquery");
  }
  Zembra::Test::LockDir dir_;
};

TEST_F(YumTest, InstalledVersions) {
  Yum yum;
  EXPECT_EQ(yum.get_package_version("bash"), "5.1.8-6.el9");
  EXPECT_EQ(yum.get_package_version("no-such-package"), std::nullopt);
  auto both = yum.get_version_for_packages({"bash", "no-such-package"});
  EXPECT_EQ(both, (Zembra::Pkgr::VersionMap{{"bash", "5.1.8-6.el9"}}));
  auto arch = yum.get_version_with_arch_suffix({"bash"});
  EXPECT_EQ(arch, (Zembra::Pkgr::VersionMap{{"bash.x86_64", "5.1.8-6.el9"}}));
  EXPECT_EQ(yum.get_package_version("bash"), "5.1.8-6.el9");
  EXPECT_EQ(yum.is_installed("nginx"), 1);
  EXPECT_EQ(yum.is_installed("no-such-package"), 0);
  EXPECT_TRUE(yum.installed_packages({"no-such-package"}).empty());
  EXPECT_EQ(yum.query({"bash", "no-such-package"}).size(), 1u);
  EXPECT_THROW(yum.get_version_for_packages({}), Zembra::Exception);
  EXPECT_THROW(yum.get_package_version("--dbpath=/tmp"), Zembra::Exception);
}

TEST_F(YumTest, OwnersStrictQueryAndProviders) {
  Yum yum;
  EXPECT_EQ(yum.what_owns({"/bin/bash"}), (Zembra::Pkgr::Record{{"bash", "5.1.8-6.el9"}}));
  try {
    yum.what_owns({"/bin/bash", "/etc/nothing"});
    FAIL();
  } catch (const Zembra::Exception& e) {
    EXPECT_NE(std::string(e.what()).find("/etc/nothing"), std::string::npos);
  }
  EXPECT_EQ(yum.what_owns_no_errors({"/etc/nothing"}).size(), 0u);
  EXPECT_EQ(yum.what_owns_no_errors({"/etc/nothing", "/usr/sbin/nginx"}).size(), 1u);
  EXPECT_THROW(yum.get_packages_dependencies({"no-such-package"}), Zembra::Exception);
  EXPECT_EQ(yum.get_packages_dependencies({"glibc"})["glibc"], "2.34-60.el9");

  EXPECT_EQ(yum.what_provides("webserver"), "nginx");
  EXPECT_EQ(yum.what_provides("nothing-provides-this"), std::nullopt);
  EXPECT_EQ(yum.is_capability_available(std::nullopt), 0);
  EXPECT_EQ(yum.is_capability_available("/bin/sh"), 1);
  auto details = yum.what_provides_with_details("webserver");
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details[0]["NAME"], "nginx");
  EXPECT_EQ(details[0]["SUMMARY"], "Web server");
  auto req = yum.get_package_requires("bash");
  ASSERT_TRUE(req);
  EXPECT_EQ((*req)["glibc"], ">= 2.34");
  EXPECT_EQ((*req)["filesystem"], "0");
  EXPECT_EQ(yum.what_requires("bash"), std::vector<std::string>{"nginx-1.20.1-14.el9.x86_64"});
  EXPECT_EQ(yum.list_files_from_installed_package("bash"),
            (std::vector<std::string>{"/usr/bin/bash", "/bin/bash"}));
  EXPECT_EQ(yum.verify_package("no-such-package", std::nullopt), 1);
  EXPECT_EQ(yum.verify_package("bash", std::nullopt), 1);
}

TEST_F(YumTest, VersionLocks) {
  Yum yum;
  EXPECT_TRUE(yum.get_version_locks({}).empty());
  EXPECT_EQ(yum.get_version_locks({"ngin", "nginx", "glibc", "mariadb", "bash"}),
            (std::vector<std::string>{"nginx", "glibc", "mariadb"}));
  EXPECT_EQ(yum.remove_version_locks({}), 0);
  EXPECT_EQ(yum.remove_version_locks({"nginx"}), 1);
  EXPECT_EQ(yum.get_version_locks({"nginx"}), std::vector<std::string>{});
  EXPECT_EQ(yum.package_manager_path(), "/usr/bin/dnf");
  ::unlink("/usr/bin/dnf");
  Yum without;
  EXPECT_EQ(without.package_manager_path(), "");
  EXPECT_THROW(without.check_updates_available("zembra-release"), Zembra::Exception);
}

TEST_F(YumTest, InstallabilityCheckReplacesALeftOverTestPackage) {
  const std::string saved_file = Yum::TEST_PACKAGE_FILE, saved_marker = Yum::TEST_MARKER_FILE;
  Yum::TEST_PACKAGE_FILE = "/tmp/zembra-pkgr-test.rpm";
  Yum::TEST_MARKER_FILE = "/tmp/zembra-pkgr-test.installed";
  std::ofstream(Yum::TEST_PACKAGE_FILE) << Yum::TEST_PACKAGE << "|1.0-1|noarch|||" << Yum::TEST_MARKER_FILE
                                        << "|Test package\n";
  std::ofstream("/var/lib/pkgr-fixture/rpmdb", std::ios::app)
      << Yum::TEST_PACKAGE << "|0.9-1|noarch||||Left over\n";
  Zembra::Test::KeptLogger log;
  Yum yum;
  // The probe package missing fails the check at once.
  Yum::PROBE_PACKAGE = "no-such-probe";
  auto probe = yum.verify_package_manager_can_install_packages(nullptr);
  EXPECT_EQ(probe.first, 0);
  EXPECT_NE(probe.second.find("no-such-probe"), std::string::npos);
  Yum::PROBE_PACKAGE = "rpm";
  EXPECT_EQ(yum.verify_package_manager_can_install_packages(&log), (std::pair<int, std::string>{1, ""}));
  EXPECT_EQ(log.count("info", "earlier check"), 1u);
  EXPECT_EQ(log.count("info", "Installing"), 1u);
  EXPECT_EQ(yum.get_package_version(Yum::TEST_PACKAGE), std::nullopt);  // removed again
  EXPECT_NE(::access(Yum::TEST_MARKER_FILE.c_str(), F_OK), 0);

  // A broken package file is a failed check with a message, not an exception.
  std::ofstream(Yum::TEST_PACKAGE_FILE, std::ios::trunc) << "garbage\n";
  auto [ok, message] = yum.verify_package_manager_can_install_packages(nullptr);
  EXPECT_EQ(ok, 0);
  EXPECT_NE(message.find(Yum::TEST_PACKAGE_FILE), std::string::npos);

  // A base installation runs only the probe.
  ::setenv(Zembra::Binaries::Role::Cmd::kBaseInstallEnv, "1", 1);
  EXPECT_EQ(yum.verify_package_manager_can_install_packages(nullptr).first, 1);
  ::unsetenv(Zembra::Binaries::Role::Cmd::kBaseInstallEnv);
  Yum::TEST_PACKAGE_FILE = saved_file;
  Yum::TEST_MARKER_FILE = saved_marker;
}

TEST_F(YumTest, InstallabilityCheckThroughTheFacadeIsBounded) {
  Zembra::Pkgr::PKGR = std::make_unique<Yum>();
  const double saved = Zembra::Pkgr::INSTALL_CHECK_TIMEOUT;
  Zembra::Pkgr::INSTALL_CHECK_TIMEOUT = 1;
  Yum::PROBE_PACKAGE = "hang-probe";
  ::alarm(1000);
  auto [ok, message] = Zembra::Pkgr::verify_package_manager_can_install_packages();
  unsigned left = ::alarm(0);
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(message, Zembra::Pkgr::kInstallCheckTimedOut);
  EXPECT_GE(left, 990u);  // the outer alarm was given back
  EXPECT_FALSE(Zembra::Binaries::Role::Cmd::DEADLINE.has_value());
  Yum::PROBE_PACKAGE = "rpm";
  EXPECT_EQ(Zembra::Pkgr::verify_package_manager_can_install_packages().first, 1);
  Zembra::Pkgr::INSTALL_CHECK_TIMEOUT = saved;
  Zembra::Pkgr::_reset_instance();
}

// On a host whose OS asks for it, root's rpm runs get a terminal as input;
// yum runs do not.  The factory picks the yum back-end there.
TEST_F(YumTest, TerminalForRpmOnHostsThatNeedIt) {
  namespace Boot = Zembra::OS::SysBootstrap;
  const std::string saved = Boot::OS_RELEASE_FILE;
  Boot::OS_RELEASE_FILE = "/tmp/pkgr-centos-os-release";
  std::ofstream(Boot::OS_RELEASE_FILE, std::ios::trunc)
      << "NAME=\"CentOS Linux\"\nVERSION=\"7 (Core)\"\nID=\"centos\"\nID_LIKE=\"rhel fedora\"\nVERSION_ID=\"7\"\n";
  ::unlink(Boot::CACHE_LINK.c_str());
  Zembra::OS::clear_cache_after_armorlinux_update();
  Zembra::Finally restore{[&] {
    Boot::OS_RELEASE_FILE = saved;
    ::unlink(Boot::CACHE_LINK.c_str());
    Zembra::OS::clear_cache_after_armorlinux_update();
    ::unlink("/usr/bin/yum");
    Zembra::Pkgr::_reset_instance();
  }};
  ASSERT_TRUE(Zembra::OS::retry_rpm_cmd_no_tty_hack());
  Zembra::Pkgr::_reset_instance();
  EXPECT_EQ(Zembra::Pkgr::name(), "yum");

  Rpm rpm;
  EXPECT_EQ(rpm.cmd({"-q", "--", "tty-probe"}).output, "tty\n");
  ASSERT_EQ(::symlink(Zembra::Test::fixture_path("pkgr_rpm").c_str(), "/usr/bin/yum"), 0);
  Zembra::Binaries::Yum yum_tool;
  EXPECT_EQ(yum_tool.cmd({"-q", "--", "tty-probe"}).output, "notty\n");
}

TEST_F(YumTest, LockingCommandsShareOneLockAndWaitForTheirFiles) {
  Rpm rpm;
  Zembra::Binaries::Yum yum_tool;
  Zembra::Binaries::Dnf dnf;
  EXPECT_FALSE(rpm.needs_lock({"-q", "bash"}));
  EXPECT_TRUE(rpm.needs_lock({"-e", "--nodeps", "bash"}));
  EXPECT_FALSE(dnf.needs_lock({"versionlock", "list"}));
  EXPECT_TRUE(dnf.needs_lock({"install", "x"}));
  EXPECT_FALSE(yum_tool.needs_lock({"list"}));
  EXPECT_EQ(rpm.lock_to_hold(), dnf.lock_to_hold());
  EXPECT_EQ(rpm.locks_to_wait_for().size(), 2u);
  EXPECT_EQ(dnf.locks_to_wait_for().size(), 3u);

  Yum yum;
  {
    auto hold = yum.lock_for_external_install(nullptr);
    EXPECT_EQ(hold.state(), Zembra::Pkgr::LockHold::State::Held);
    EXPECT_TRUE(dir_.locked(Rpm::kLockName));
  }
  EXPECT_FALSE(dir_.locked(Rpm::kLockName));
  // An erase runs under the lock and the marker reaches no later run.
  EXPECT_EQ(yum.remove_packages_nodeps({"nginx"}), "");
  EXPECT_EQ(yum.get_package_version("nginx"), std::nullopt);
  EXPECT_EQ(std::getenv(Zembra::Binaries::Role::Cmd::kParentMarker), nullptr);
}

TEST_F(YumTest, RepositoryQueries) {
  Yum yum;
  auto& rq = yum.binary_repoquery();
  EXPECT_EQ(rq.lock_to_hold(), "repoquery");
  EXPECT_FALSE(rq.needs_lock({"--all"}));
  auto all = rq.get_all_packages("file:///var/lib/pkgr-fixture");
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0]["name"], "bash");
  EXPECT_EQ(all[0]["summary"], "The shell");
  EXPECT_TRUE(rq.get_all_packages("file:///no/such/repo").empty());
  EXPECT_THROW(rq.get_all_packages(""), Zembra::Exception);
  auto providers = rq.whatprovides(std::string("webserver"));
  ASSERT_EQ(providers.size(), 1u);
  EXPECT_EQ(providers[0]["NAME"], "nginx");
  EXPECT_EQ(providers[0]["ARCH"], "x86_64");
  EXPECT_THROW(rq.whatprovides(std::nullopt), Zembra::Exception);

  const auto a = Zembra::Binaries::RepoQuery::_make_separator("ATTR");
  const auto p = Zembra::Binaries::RepoQuery::_make_separator("PKG");
  const auto marker = Zembra::Binaries::RepoQuery::_marker();
  EXPECT_TRUE(a.starts_with(marker) && a.ends_with(marker));
  EXPECT_NE(a.find("~" + std::to_string(::getpid()) + "~ATTR~"), std::string::npos);
  EXPECT_NE(p.find("~" + std::to_string(::getpid()) + "~PKG~"), std::string::npos);
}

TEST(RpmParsers, ChangelogScriptsAndVerify) {
  auto log = Rpm::_parse_changelog(
      "# zembra-base\n"
      "  dropped before any entry\n"
      "* Mon Jan 01 2024 Dev <dev@example.com> - 11.2.3-4\n"
      "- First change\n"
      "  continued\n"
      "\n"
      "- Second\n"
      "# other\n"
      "- Under the old version\n");
  EXPECT_EQ(log["zembra-base"]["11.2.3-4"], (std::vector<std::string>{"First change continued", "Second"}));
  EXPECT_EQ(log["other"]["11.2.3-4"], (std::vector<std::string>{"Under the old version"}));

  EXPECT_EQ(Rpm::_parse_verify("bash", std::nullopt, ""), 1);
  EXPECT_EQ(Rpm::_parse_verify("bash", std::nullopt, "S.5....T.  c /etc/bashrc\n"), 0);
  EXPECT_EQ(Rpm::_parse_verify("bash", std::string("/bin/bash"), "S.5....T.  c /etc/bashrc\n"), 1);
  EXPECT_EQ(Rpm::_parse_verify("bash", std::nullopt, "package bash is not installed\n"), 1);

  auto details = Rpm::_parse_details("a|~|0|~|1|~|2|~|x86_64|~|S|~|U|~~|\nb|~|0|~|1|~|2|~|x86_64|~|S|~||~~|\n");
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details[0]["NAME"], "a");
}

}  // namespace
