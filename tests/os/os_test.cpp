#include "os/os.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#include <fstream>

#include "data/load_module.h"
#include "os/timezones.h"
#include "errors/exception.h"
#include "os/bits.h"
#include "os/sys_bootstrap.h"

namespace {

namespace OS = Zembra::OS;
namespace Boot = Zembra::OS::SysBootstrap;

constexpr const char* kFixtures = "/tmp/os-fixtures";

void write_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::trunc) << content;
}

std::string readlink_text(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

void set_mtime(const std::string& path, time_t t, bool nofollow = false) {
  timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, nofollow ? AT_SYMLINK_NOFOLLOW : 0), 0) << path;
}

// Release files of the distributions the system knows, as they ship.
struct Fixture {
  const char* name;
  const char* text;
  const char* distro;
  const char* major;
  const char* minor;
  const char* build;
  const char* class_name;
  const char* package_manager;
} kReleases[] = {
    {"ubuntu22",
     "PRETTY_NAME=\"Ubuntu 22.04.3 LTS\"\nNAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\n"
     "VERSION=\"22.04.3 LTS (Jammy Jellyfish)\"\nVERSION_CODENAME=jammy\nID=ubuntu\nID_LIKE=debian\n",
     "ubuntu", "22", "04", "3", "Zembra::OS::Ubuntu22", "apt"},
    {"almalinux9",
     "NAME=\"AlmaLinux\"\nVERSION=\"9.4 (Seafoam Ocelot)\"\nID=\"almalinux\"\nID_LIKE=\"rhel centos fedora\"\n"
     "VERSION_ID=\"9.4\"\nPLATFORM_ID=\"platform:el9\"\n",
     "almalinux", "9", "4", "0", "Zembra::OS::Almalinux9", "dnf"},
    {"rocky8",
     "NAME=\"Rocky Linux\"\nVERSION=\"8.10 (Green Obsidian)\"\nID=\"rocky\"\nVERSION_ID=\"8.10\"\n",
     "rocky", "8", "10", "0", "Zembra::OS::Rocky8", "dnf"},
    {"centos7",
     "NAME=\"CentOS Linux\"\nVERSION=\"7 (Core)\"\nID=\"centos\"\nID_LIKE=\"rhel fedora\"\nVERSION_ID=\"7\"\n",
     "centos", "7", "0", "0", "Zembra::OS::Centos7", "yum"},
    {"rhel9", "NAME=\"Red Hat Enterprise Linux\"\nVERSION=\"9.2 (Plow)\"\nID=\"rhel\"\nVERSION_ID=\"9.2\"\n",
     "rhel", "9", "2", "0", "Zembra::OS::Rhel9", "dnf"},
    {"arch", "NAME=\"Arch Linux\"\nID=arch\nVERSION_ID=20240101.0.1\n", "arch", "20240101", "0", "1",
     "Zembra::OS::Linux", nullptr},
};

class OsDetection : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(kFixtures, 0755);
    saved_release_ = Boot::OS_RELEASE_FILE;
    Boot::DERIVATIVE_MARKER_FILE = std::string(kFixtures) + "/armorlinux-release";
    ::unlink(Boot::DERIVATIVE_MARKER_FILE.c_str());
    ::unlink(Boot::CACHE_LINK.c_str());
    ::unlink(Boot::CUSTOM_OS_LINK.c_str());
    OS::clear_cache_after_armorlinux_update();
  }
  void TearDown() override {
    Boot::OS_RELEASE_FILE = saved_release_;
    ::unlink(Boot::CACHE_LINK.c_str());
    ::unlink(Boot::CUSTOM_OS_LINK.c_str());
    OS::clear_cache_after_armorlinux_update();
  }
  // Points detection at a release file with this text, its time in the past.
  void release(const std::string& name, const std::string& text) {
    Boot::OS_RELEASE_FILE = std::string(kFixtures) + "/" + name;
    write_file(Boot::OS_RELEASE_FILE, text);
    set_mtime(Boot::OS_RELEASE_FILE, ::time(nullptr) - 100);
    ::unlink(Boot::CACHE_LINK.c_str());
    OS::clear_cache_after_armorlinux_update();
  }
  std::string saved_release_;
};

TEST_F(OsDetection, ThisMachinesReleaseFile) {
  // The real /etc/os-release of the Debian 12 machine the tests run on.
  std::ifstream real("/etc/os-release");
  std::string all((std::istreambuf_iterator<char>(real)), std::istreambuf_iterator<char>());
  ASSERT_NE(all.find("ID=debian"), std::string::npos) << "this test expects Debian";
  EXPECT_EQ(OS::distro(), "debian");
  EXPECT_EQ(OS::major(), "12");
  EXPECT_EQ(OS::_instance().class_name(), "Zembra::OS::Debian12");
  EXPECT_EQ(OS::maillog_path(), "/var/log/mail.log");
  EXPECT_EQ(OS::package_manager_module(), "Apt");
  EXPECT_EQ(OS::cron_bin_path(), "/usr/sbin/cron");
  EXPECT_EQ(OS::systemd_service_name_map().at("exim"), "exim4");
  EXPECT_FALSE(OS::retry_rpm_cmd_no_tty_hack());
  EXPECT_EQ(OS::property("release_codename").to_text(), "bookworm");
  ASSERT_NE(Zembra::Timezones::setup_tz_method_hook, nullptr);  // the time-zone code asks us
  EXPECT_EQ(Zembra::Timezones::setup_tz_method_hook(), Zembra::Timezones::kMethodTool);
  // Root detection leaves the cache link behind.
  EXPECT_EQ(readlink_text(Boot::CACHE_LINK), "linux|debian|12|" + OS::minor() + "|" + OS::build());
  struct stat st {};
  ASSERT_EQ(::stat(Boot::CACHE_SUBDIR.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0711u);
}

TEST_F(OsDetection, FixtureReleasesOfOtherDistributions) {
  for (const auto& f : kReleases) {
    release(f.name, f.text);
    const OS::Instance& in = OS::_instance();
    EXPECT_EQ(in.distro, f.distro) << f.name;
    EXPECT_EQ(in.major, f.major) << f.name;
    EXPECT_EQ(in.minor, f.minor) << f.name;
    EXPECT_EQ(in.build, f.build) << f.name;
    EXPECT_EQ(in.class_name(), f.class_name) << f.name;
    if (f.package_manager) {
      EXPECT_EQ(OS::package_manager(), f.package_manager) << f.name;
    } else {
      try {  // the generic class has no package manager: the failure names it
        OS::package_manager();
        ADD_FAILURE() << f.name;
      } catch (const Zembra::Exception& e) {
        EXPECT_NE(std::string(e.what()).find("Zembra::OS::Linux"), std::string::npos) << e.what();
      }
    }
  }
  release("centos7", kReleases[3].text);
  EXPECT_TRUE(OS::retry_rpm_cmd_no_tty_hack());
  EXPECT_EQ(OS::property("display_name").to_text(), "CentOS 7.0.0");
  EXPECT_EQ(OS::maillog_path(), "/var/log/maillog");
  EXPECT_EQ(OS::package_manager_module(), "Yum");
}

TEST_F(OsDetection, DerivativeMarkerWins) {
  write_file(Boot::DERIVATIVE_MARKER_FILE, "ArmorLinux release 9.4\n");
  release("armor", kReleases[1].text);  // an AlmaLinux release file
  EXPECT_EQ(OS::distro(), "armorlinux");
  EXPECT_EQ(OS::_instance().class_name(), "Zembra::OS::Armorlinux9");
  EXPECT_TRUE(OS::property("is_armorlinux").truthy());
  ::unlink(Boot::DERIVATIVE_MARKER_FILE.c_str());
}

TEST_F(OsDetection, ValuesQuotesAndRepeatedKeys) {
  release("quirks",
          "ID=0\n"                    // 0 counts as none taken
          "ID  =  \"rocky\"  \n"      // blanks around "=", quotes
          "ID=debian\n"               // the first real value wins
          "VERSION_ID=\"9.3\" extra words\n"
          "VERSION=9.3 \n");
  auto r = Boot::_read_os_release();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->distro, "rocky");
  EXPECT_EQ(r->major, "9");
  EXPECT_EQ(r->minor, "3");
  EXPECT_EQ(r->build, "0");  // from the version "9.3 ": no third part

  release("trailing", "ID=rocky \nVERSION_ID=8\n");  // one trailing blank stays
  EXPECT_EQ(Boot::_read_os_release()->distro, "rocky ");
}

TEST_F(OsDetection, ReleaseFilesWithMissingFieldsFailClearly) {
  struct Case {
    const char* text;
    const char* expect;
  } cases[] = {
      {"NAME=\"Nothing\"\nVERSION_ID=\"9.4\"\n", "distro “”"},
      {"ID=rocky\nVERSION_ID=\"9.\"\n", "minor “”"},  // an empty part stays empty
      {"ID=rocky\n", "major “”"},
      {"ID=\"\"\nVERSION_ID=1\n", "distro “”"},
      {"garbage without equals\n\x01\x02\n=\n", "distro “”"},
  };
  for (const auto& c : cases) {
    release("bad", c.text);
    try {
      OS::_instance();
      ADD_FAILURE() << c.text;
    } catch (const Zembra::Exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.expect), std::string::npos) << e.what();
    }
    EXPECT_EQ(readlink_text(Boot::CACHE_LINK), "") << "no cache for a failed detection";
  }
  Boot::OS_RELEASE_FILE = "/nonexistent/os-release";
  try {
    OS::_instance();
    ADD_FAILURE();
  } catch (const Zembra::Exception& e) {
    EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
  }
}

TEST_F(OsDetection, DiskCacheFreshnessAndTheCustomLink) {
  release("ubuntu22", kReleases[0].text);
  OS::_instance();
  ASSERT_EQ(readlink_text(Boot::CACHE_LINK), "linux|ubuntu|22|04|3");
  // Fresh: a later process takes the cache, whatever the file now says.
  write_file(Boot::OS_RELEASE_FILE, kReleases[1].text);
  set_mtime(Boot::OS_RELEASE_FILE, ::time(nullptr) - 100);
  OS::clear_cache_after_armorlinux_update();
  EXPECT_EQ(OS::distro(), "ubuntu");
  // A release file changed in the same second as the link: stale.
  const time_t t = ::time(nullptr) - 50;
  set_mtime(Boot::CACHE_LINK, t, true);
  set_mtime(Boot::OS_RELEASE_FILE, t);
  EXPECT_FALSE(Boot::_read_os_info_cache());
  // The custom-OS link pins the cache and keeps it from being flushed.
  ASSERT_EQ(::symlink("pinned", Boot::CUSTOM_OS_LINK.c_str()), 0);
  EXPECT_TRUE(Boot::_read_os_info_cache());
  EXPECT_EQ(OS::flush_disk_caches(), 0);
  EXPECT_NE(readlink_text(Boot::CACHE_LINK), "");
  ::unlink(Boot::CUSTOM_OS_LINK.c_str());
  EXPECT_EQ(OS::flush_disk_caches(), 1);
  EXPECT_EQ(readlink_text(Boot::CACHE_LINK), "");
  // A damaged link is no cache.
  for (const char* bad : {"linux|ubuntu|22", "linux||22|04|3", "a|b|c|d|e|f"}) {
    ::unlink(Boot::CACHE_LINK.c_str());
    ASSERT_EQ(::symlink(bad, Boot::CACHE_LINK.c_str()), 0);
    EXPECT_FALSE(Boot::_read_os_info_cache()) << bad;
  }
}

TEST_F(OsDetection, NonRootLeavesNoCache) {
  release("almalinux9", kReleases[1].text);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
    try {
      ::_exit(OS::distro() == "almalinux" ? 0 : 1);
    } catch (...) {
      ::_exit(2);
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(readlink_text(Boot::CACHE_LINK), "");
}

TEST_F(OsDetection, WrongGuardPhraseDetectsNothing) {
  EXPECT_THROW(Boot::get_os_info("let me in please...."), Zembra::Exception);
}

TEST(OsProperties, EverySupportedReleaseAnswersEveryProperty) {
  EXPECT_EQ(OS::supported_methods().size(), 160u);
  EXPECT_TRUE(std::is_sorted(OS::supported_methods().begin(), OS::supported_methods().end()));
  std::vector<std::pair<std::string, int>> releases = OS::All::supported_distros();
  releases.emplace_back("Centos", 7);
  for (const auto& [d, major] : releases) {
    std::string lower = d;
    lower[0] = static_cast<char>(lower[0] - 'A' + 'a');
    OS::Instance in = OS::_new_instance("linux", lower, std::to_string(major), "1", "0");
    ASSERT_NE(in.class_name(), "Zembra::OS::Linux") << d << major;
    for (const auto& name : OS::supported_methods())
      EXPECT_NO_THROW(OS::property_of(in, name)) << in.class_name() << " " << name;
  }
  // Tables hold property names only.
  for (const auto& cname : OS::All::class_names())
    for (const auto& [name, v] : OS::All::find_class(cname)->properties)
      EXPECT_TRUE(OS::is_property(name)) << cname << " " << name;
  OS::Instance in = OS::_new_instance("linux", "debian", "12", "0", "0");
  EXPECT_THROW(OS::property_of(in, "no_such_property"), Zembra::Exception);
  EXPECT_EQ(OS::_new_instance("", "nosuch", "1", "0", "0").os, "unknown");
}

TEST(OsProperties, ListsPrettyNamesAndTheUbuntuAssertion) {
  OS::clear_cache_after_armorlinux_update();
  OS::_instance({"linux", "ubuntu", "22", "04", "3"});
  EXPECT_EQ(OS::list_contains_value("package_repositories", "universe"), 1);
  EXPECT_EQ(OS::list_contains_value("package_repositories", "epel"), 0);
  EXPECT_EQ(OS::list_contains_value("package_repositories", std::nullopt), 0);
  EXPECT_THROW(OS::list_contains_value("maillog_path", "x"), Zembra::Exception);
  EXPECT_EQ(std::string(OS::kUnreachableOnUbuntu).size(), 38u);
  EXPECT_THROW(OS::assert_unreachable_on_ubuntu(), Zembra::Exception);
  OS::clear_cache_after_armorlinux_update();
  OS::_instance({"linux", "debian", "12", "0", "0"});
  EXPECT_NO_THROW(OS::assert_unreachable_on_ubuntu());
  OS::clear_cache_after_armorlinux_update();

  struct Case {
    const char* name;
    const char* pretty;
  } cases[] = {{"ubuntu22", "Ubuntu 22"}, {"almalinux09", "AlmaLinux 9"}, {"Debian12", "Debian 12"},
               {"ubuntu", ""},            {"ubuntu0", ""},              {"ubuntu21", ""},
               {"centos7", ""},           {"22", ""},                   {"ubuntu22x", ""}};
  for (const auto& c : cases) EXPECT_EQ(OS::lookup_pretty_distro(c.name), c.pretty) << c.name;
}

TEST(OsProperties, ClearCacheNeedsItsGuardModule) {
  OS::_instance({"linux", "debian", "12", "0", "0"});
  EXPECT_THROW(OS::clear_cache(), Zembra::Exception);
  EXPECT_EQ(OS::distro(), "debian");
  Zembra::LoadModule::register_module(OS::kClearCacheGuardModule);
  OS::clear_cache();
  OS::_instance({"linux", "ubuntu", "24", "04", "0"});
  EXPECT_EQ(OS::distro(), "ubuntu");
  OS::clear_cache_after_armorlinux_update();
  EXPECT_EQ(Zembra::OSSys::Bits::getbits(), 64);
  EXPECT_EQ(Zembra::OSSys::Bits::MAX_NATIVE_UNSIGNED, Zembra::OSSys::Bits::MAX_64_BIT_UNSIGNED);
}

}  // namespace
