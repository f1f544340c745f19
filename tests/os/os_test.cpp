/*
 * Checks how the system's identity is detected and how the class tables answer properties for it.
 * Detection goes from a marker or release file to an instance with a class, whose table, or that
 * of a parent class, gives the values. Two caches sit in front of the files: an instance in memory
 * and a link on disk whose target text is the identity. A test that changes the files must deal
 * with both, which the fixture's release helper does. The OsProperties tests skip the files and
 * build instances straight from the identity's parts.
 */
#include "os/os.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#include <fstream>

#include <fmt/format.h>

#include "data/load_module.h"
#include "os/timezones.h"
#include "errors/exception.h"
#include "os/bits.h"
#include "os/release_fixtures.h"
#include "os/sys_bootstrap.h"
#include "support/child_wait.h"

namespace {

namespace OS = Zembra::OS;
namespace Boot = Zembra::OS::SysBootstrap;

// The path is fixed, so two runs at the same time on one machine would overwrite each other's
// release files.
constexpr const char* kFixtures = "/tmp/os-fixtures";

// The temporary stream is flushed and closed at the end of the statement, so a time set on the
// file afterwards is not disturbed by a late write.
void write_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::trunc) << content;
}

// readlink adds no terminating null, so the string is built from the returned length. A missing
// link gives an empty string, which the tests read as "no cache".
std::string readlink_text(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// nofollow is needed for the cache link: its target text is no real path, and following it would
// fail. Only access and modification times can be set this way; the kernel moves the change time
// to the present.
void set_mtime(const std::string& path, time_t t, bool nofollow = false) {
  timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, nofollow ? AT_SYMLINK_NOFOLLOW : 0), 0) << path;
}

using Zembra::Test::kReleaseFixtures;
using Zembra::Test::ReleaseFixture;

// A misspelt name throws and so fails the test at once. The reference points into the fixture
// table and is not a copy.
const ReleaseFixture& fixture(std::string_view name) {
  for (const auto& f : kReleaseFixtures)
    if (name == f.name) return f;
  throw std::logic_error("no release fixture " + std::string(name));
}

// The properties this system's own code reads: every class answers them.
const char* const kReadByTheCommand[] = {
    "binary_locations", "package_manager_module", "package_manager", "retry_rpm_cmd_no_tty_hack",
    "systemd_service_name_map", "cron_bin_path", "maillog_path", "setup_tz_method", "base_distro", "pretty_distro"};

class OsDetection : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(kFixtures, 0755);
    saved_release_ = Boot::OS_RELEASE_FILE;
    saved_fallback_ = Boot::OS_RELEASE_FALLBACK;
    Boot::DERIVATIVE_MARKER_FILE = std::string(kFixtures) + "/armorlinux-release";
    ::unlink(Boot::DERIVATIVE_MARKER_FILE.c_str());
    ::unlink(Boot::CACHE_LINK.c_str());
    ::unlink(Boot::CUSTOM_OS_LINK.c_str());
    // Removing the links is not enough, because an instance detected by an earlier test would
    // still answer from memory.
    OS::clear_cache_after_armorlinux_update();
  }
  void TearDown() override {
    Boot::OS_RELEASE_FILE = saved_release_;
    Boot::OS_RELEASE_FALLBACK = saved_fallback_;
    Zembra::OS::All::DPKG_DATABASE = "/var/lib/dpkg/status";
    ::unlink(Boot::CACHE_LINK.c_str());
    ::unlink(Boot::CUSTOM_OS_LINK.c_str());
    // The next test has to detect from the restored paths and not from the instance of the last
    // fixture.
    OS::clear_cache_after_armorlinux_update();
  }
  // Points detection at a release file with this text, its time in the
  // past, in its place: the first file, or only the second one.
  void release(const std::string& name, const std::string& text,
               Zembra::Test::ReleasePlace place = Zembra::Test::ReleasePlace::Etc) {
    using Zembra::Test::ReleasePlace;
    const std::string dir = std::string(kFixtures) + "/" + name;
    ::mkdir(dir.c_str(), 0755);
    // Both paths are set and both old files removed on every call, so a leftover from an earlier
    // call cannot be picked up in place of the new text.
    Boot::OS_RELEASE_FILE = dir + "/etc-os-release";
    Boot::OS_RELEASE_FALLBACK = dir + "/usr-lib-os-release";
    ::unlink(Boot::OS_RELEASE_FILE.c_str());
    ::unlink(Boot::OS_RELEASE_FALLBACK.c_str());
    const std::string& file = place == ReleasePlace::Etc ? Boot::OS_RELEASE_FILE : Boot::OS_RELEASE_FALLBACK;
    write_file(file, text);
    // A release file with the same time as the cache link counts as newer, so a file dated now
    // could make a link written in the same second look stale.
    set_mtime(file, ::time(nullptr) - 100);
    if (place == ReleasePlace::DanglingEtc) {
      // The first path then exists as a name but leads nowhere, and detection has to go on to the
      // second file, which received the text above.
      ASSERT_EQ(::symlink("../no/such/os-release", Boot::OS_RELEASE_FILE.c_str()), 0);
    }
    ::unlink(Boot::CACHE_LINK.c_str());
    OS::clear_cache_after_armorlinux_update();
  }
  std::string saved_release_, saved_fallback_;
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
  // With 0711 other accounts can reach a known name inside the directory but cannot list or change
  // it.
  EXPECT_EQ(st.st_mode & 07777, 0711u);
}

TEST_F(OsDetection, FixtureReleasesOfOtherDistributions) {
  for (const auto& f : kReleaseFixtures) {
    SCOPED_TRACE(f.name);
    release(f.name, f.text, f.place);
    const OS::Instance& in = OS::_instance();
    EXPECT_EQ(in.distro, f.distro);
    EXPECT_EQ(in.major, f.major);
    EXPECT_EQ(in.minor, f.minor);
    EXPECT_EQ(in.build, f.build);
    EXPECT_EQ(in.class_name(), f.class_name);
    EXPECT_EQ(readlink_text(Boot::CACHE_LINK),
              fmt::format("linux|{}|{}|{}|{}", f.distro, f.major, f.minor, f.build));
    for (const char* name : kReadByTheCommand) EXPECT_NO_THROW(OS::property(name)) << name;
    EXPECT_EQ(OS::package_manager_module(), f.package_manager_module);
    EXPECT_EQ(OS::package_manager(), f.package_manager);
    // A release without its own table answers with its family's newest one.
    const OS::Instance table{OS::All::find_class(f.values_of), in.os, in.distro, in.major, in.minor, in.build};
    ASSERT_NE(table.cls, nullptr) << f.values_of;
    for (const auto& name : OS::supported_methods()) {
      // Two kinds of names are left out: is_supported, which depends on the release having a table
      // of its own and is checked below, and names that this table does not set itself.
      if (name == "is_supported" || !table.cls->find(name)) continue;
      if (name == "release_codename" && f.release_codename) continue;
      EXPECT_EQ(OS::property(name), OS::property_of(table, name)) << name;
    }
    // The release's own code name, where the file gives it.
    if (f.release_codename) {
      EXPECT_EQ(OS::property("release_codename").to_text(), f.release_codename);
    }
    // A release has its own table when its class is also the one its values come from and is not
    // the generic class. One that borrows its values from a numbered table while its class is the
    // family gets false. CentOS is the exception: unsupported even with a table.
    const bool own_table = std::string_view(f.class_name) == f.values_of && in.class_name() != OS::All::kLinuxClass;
    EXPECT_EQ(OS::property("is_supported").truthy(), own_table && in.distro != "centos");
  }
  // Older majors take the nearest table at or below: yum, and a terminal
  // for root's rpm runs.
  for (const char* old_release : {"centos7", "rhel7", "cloudlinux7"}) {
    release(old_release, fixture(old_release).text);
    EXPECT_TRUE(OS::retry_rpm_cmd_no_tty_hack()) << old_release;
    EXPECT_EQ(OS::package_manager(), "yum") << old_release;
  }
  // The loop above ended on another release, so this one has to be put in place again.
  release("centos7", fixture("centos7").text);
  EXPECT_TRUE(OS::retry_rpm_cmd_no_tty_hack());
  EXPECT_EQ(OS::property("display_name").to_text(), "CentOS 7.0.0");
  EXPECT_EQ(OS::maillog_path(), "/var/log/maillog");
  EXPECT_EQ(OS::package_manager_module(), "Yum");

  release("debian13", fixture("debian13").text);
  EXPECT_EQ(OS::systemd_service_name_map().at("exim"), "exim4");
  EXPECT_EQ(OS::property("display_name").to_text(), "Debian 13");

  // The generic class: safe answers to what the command reads, and a
  // failure that names it for the rest.  Its package back-end is the one
  // whose database the host has: dpkg's here, rpm's without it.
  release("arch", fixture("arch").text);
  EXPECT_EQ(OS::package_manager_module(), "Apt");
  // Nothing is cleared between the two answers, so the generic class has to look at this path on
  // each call and must not remember its first result.
  Zembra::OS::All::DPKG_DATABASE = std::string(kFixtures) + "/no-dpkg-status";
  EXPECT_EQ(OS::package_manager_module(), "Yum");
  Zembra::OS::All::DPKG_DATABASE = "/var/lib/dpkg/status";
  EXPECT_TRUE(OS::systemd_service_name_map().empty());
  EXPECT_FALSE(OS::retry_rpm_cmd_no_tty_hack());
  EXPECT_NO_THROW(OS::assert_unreachable_on_ubuntu());
  try {
    OS::property("firewall");
    ADD_FAILURE();
  } catch (const Zembra::Exception& e) {
    EXPECT_NE(std::string(e.what()).find("Zembra::OS::Linux"), std::string::npos) << e.what();
  }
}

TEST_F(OsDetection, IdLikeIsReadOnlyForTheDistributionItBelongsTo) {
  // ID_LIKE after every field detection needs, single quotes, extra blanks.
  release("late", "ID=zorin\nVERSION_ID=17.2\nVERSION=17.2\nID_LIKE = 'fedora  ubuntu' \n");
  // The blanks around the equals sign, the quotes and the doubled space all vanish, leaving two
  // entries. The class on the next line follows the second entry, although fedora stands first.
  EXPECT_EQ(Boot::_read_os_release_like("zorin"), (std::vector<std::string>{"fedora", "ubuntu"}));
  EXPECT_EQ(OS::_instance().class_name(), "Zembra::OS::Ubuntu");
  // The file names another distribution (a pinned identity): its ID_LIKE
  // says nothing about this one.
  EXPECT_TRUE(Boot::_read_os_release_like("arch").empty());
  EXPECT_EQ(OS::_new_instance("linux", "arch", "1", "0", "0").class_name(), "Zembra::OS::Linux");
  release("none", "ID=zorin\nVERSION_ID=17\n");
  EXPECT_TRUE(Boot::_read_os_release_like("zorin").empty());
  // The release helper removed the second file as well, so no release file is left to read. The
  // same distribution that became Ubuntu above now falls back to the generic class.
  Boot::OS_RELEASE_FILE = "/nonexistent/os-release";
  EXPECT_TRUE(Boot::_read_os_release_like("zorin").empty());
  EXPECT_EQ(OS::_new_instance("linux", "zorin", "17", "0", "0").class_name(), "Zembra::OS::Linux");
}

TEST_F(OsDetection, DerivativeMarkerWins) {
  // Written before the release helper runs, because that helper drops both caches and so makes the
  // next detection look at the marker. The release file itself says AlmaLinux, which must lose.
  write_file(Boot::DERIVATIVE_MARKER_FILE, "ArmorLinux release 9.4\n");
  release("armor", fixture("almalinux9").text);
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
  // VERSION_ID loses its quotes and the words behind them, and "9.3" is split at the dot into
  // major 9 and minor 3.
  EXPECT_EQ(r->major, "9");
  EXPECT_EQ(r->minor, "3");
  EXPECT_EQ(r->build, "0");  // from the version "9.3 ": no third part

  release("trailing", "ID=rocky \nVERSION_ID=8\n");  // one trailing blank stays
  EXPECT_EQ(Boot::_read_os_release()->distro, "rocky ");
}

TEST_F(OsDetection, ReleaseFilesWithMissingFieldsFailClearly) {
  struct Case {
    const char* text;
    // The message quotes the value it found, so an empty pair of quotes behind the field name
    // marks the missing part. For "9." the major is 9 and the part after the dot is empty, which
    // makes the minor the field complained about.
    const char* expect;
  } cases[] = {
      {"NAME=\"Nothing\"\nVERSION_ID=\"9.4\"\n", "distro “”"},
      {"ID=rocky\nVERSION_ID=\"9.\"\n", "minor “”"},  // an empty part stays empty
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
    // A link written after a failure would be read by later processes as a finished answer.
    EXPECT_EQ(readlink_text(Boot::CACHE_LINK), "") << "no cache for a failed detection";
  }
  // Neither file: the failure names both.
  Boot::OS_RELEASE_FILE = "/nonexistent/os-release";
  Boot::OS_RELEASE_FALLBACK = "/nonexistent/usr-lib-os-release";
  try {
    OS::_instance();
    ADD_FAILURE();
  } catch (const Zembra::Exception& e) {
    EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("usr-lib-os-release"), std::string::npos) << e.what();
  }
  // A distribution without any version is a release of its own.
  release("unversioned", "ID=rocky\n");
  EXPECT_EQ(OS::_instance().class_name(), "Zembra::OS::Rocky");
  // Only the major stays empty; minor and build are filled with 0.
  EXPECT_EQ(readlink_text(Boot::CACHE_LINK), "linux|rocky||0|0");
  OS::clear_cache_after_armorlinux_update();
  // Clearing the memory leaves the link on disk, so this reads the record back. An empty major is
  // accepted there, while an empty distribution makes the link invalid, as the damaged-link cases
  // further down show.
  EXPECT_EQ(Boot::_read_os_info_cache(), (std::vector<std::string>{"linux", "rocky", "", "0", "0"}));
}

TEST_F(OsDetection, DiskCacheFreshnessAndTheCustomLink) {
  release("ubuntu22", fixture("ubuntu22").text);
  OS::_instance();
  ASSERT_EQ(readlink_text(Boot::CACHE_LINK), "linux|ubuntu|22|04|3");
  // Fresh: a later process takes the cache (here one that says otherwise).
  ::unlink(Boot::CACHE_LINK.c_str());
  ASSERT_EQ(::symlink("linux|rocky|8|10|0", Boot::CACHE_LINK.c_str()), 0);
  // Dropping the memory but keeping the link puts this process in the position of one that has
  // just started.
  OS::clear_cache_after_armorlinux_update();
  // The release file still says Ubuntu, so this answer can only have come from the link.
  EXPECT_EQ(OS::distro(), "rocky");
  // An upgrade that installs the new file with its packaged, older
  // modification time: the file's change time is newer than the cache.
  set_mtime(Boot::CACHE_LINK, ::time(nullptr) - 10, true);
  const std::string upgraded = Boot::OS_RELEASE_FILE + ".new";
  write_file(upgraded, fixture("almalinux9").text);
  set_mtime(upgraded, ::time(nullptr) - 1000);
  ASSERT_EQ(::rename(upgraded.c_str(), Boot::OS_RELEASE_FILE.c_str()), 0);
  OS::clear_cache_after_armorlinux_update();
  EXPECT_EQ(OS::distro(), "almalinux");
  EXPECT_EQ(readlink_text(Boot::CACHE_LINK), "linux|almalinux|9|4|0");
  OS::clear_cache_after_armorlinux_update();
  EXPECT_TRUE(Boot::_read_os_info_cache());  // written after the change: fresh
  // A release file changed in the same second as the link: stale.
  const time_t t = ::time(nullptr) - 50;
  set_mtime(Boot::CACHE_LINK, t, true);
  set_mtime(Boot::OS_RELEASE_FILE, t);
  EXPECT_FALSE(Boot::_read_os_info_cache());
  // The custom-OS link pins the cache and keeps it from being flushed.
  ASSERT_EQ(::symlink("pinned", Boot::CUSTOM_OS_LINK.c_str()), 0);
  // The same pair of times was refused just above, so the pin overrides the comparison of times.
  EXPECT_TRUE(Boot::_read_os_info_cache());
  // The result says whether a cache link was removed: 0 while the pin protects it, 1 once the pin
  // is gone.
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
  release("almalinux9", fixture("almalinux9").text);
  // The change of user cannot be undone, so it happens in a child. The child leaves through _exit,
  // which keeps it from running the rest of the test program or its exit handlers.
  pid_t pid = ::fork();
  if (pid == 0) {
    // All three ids are changed, so no root id is left to return to. The exit codes tell the
    // failures apart: 3 for the change of user, 2 for an exception, 1 for a wrong distribution.
    if (::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
    try {
      ::_exit(OS::distro() == "almalinux" ? 0 : 1);
    } catch (...) {
      ::_exit(2);
    }
  }
  int status = Zembra::Test::wait_child(pid, "the child of the test").value_or(-1);
  // A missing status of -1 yields exit code 255 here and so fails the comparison as well.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(readlink_text(Boot::CACHE_LINK), "");
}

TEST_F(OsDetection, WrongGuardPhraseDetectsNothing) {
  EXPECT_THROW(Boot::get_os_info("let me in please...."), Zembra::Exception);
}

TEST(OsProperties, EverySupportedReleaseAnswersEveryProperty) {
  // The exact count makes adding or dropping a property a deliberate step that has to be repeated
  // here.
  EXPECT_EQ(OS::supported_methods().size(), 160u);
  EXPECT_TRUE(std::is_sorted(OS::supported_methods().begin(), OS::supported_methods().end()));
  std::vector<std::pair<std::string, int>> releases = OS::All::supported_distros();
  // CentOS 7 has a table but is not in the supported list, so it is added by hand to have its
  // properties checked too.
  releases.emplace_back("Centos", 7);
  for (const auto& [d, major] : releases) {
    std::string lower = d;
    // The list spells names as the classes do, with one leading capital, while detection yields
    // lower case: "Centos" becomes "centos".
    lower[0] = static_cast<char>(lower[0] - 'A' + 'a');
    OS::Instance in = OS::_new_instance("linux", lower, std::to_string(major), "1", "0");
    // Falling back to the generic class would mean that the table of a listed release was not
    // found.
    ASSERT_NE(in.class_name(), "Zembra::OS::Linux") << d << major;
    for (const auto& name : OS::supported_methods())
      EXPECT_NO_THROW(OS::property_of(in, name)) << in.class_name() << " " << name;
  }
  // So does every family class that serves releases without a table, and
  // the generic class answers what the command reads.
  for (const auto& [d, major] : OS::All::supported_distros()) {
    const Zembra::OS::DistroClass* family = OS::All::family_class(d);
    ASSERT_NE(family, nullptr) << d;
    EXPECT_EQ(family->name, std::string(OS::All::kClassPrefix) + d);
    // Every release of a distribution hangs below its one family class.
    const Zembra::OS::DistroClass* table = OS::All::find_class(family->name + std::to_string(major));
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->parent, OS::All::find_class(family->name)) << table->name;
    // Placed directly on the family class with an invented major, this stands for a release that
    // has no table of its own.
    OS::Instance in{family, "linux", d, "99", "0", "0"};
    for (const auto& name : OS::supported_methods())
      EXPECT_NO_THROW(OS::property_of(in, name)) << family->name << " " << name;
    EXPECT_FALSE(OS::property_of(in, "is_supported").truthy()) << family->name;
  }
  EXPECT_EQ(OS::All::family_class("Centos"), nullptr);  // no supported release
  OS::Instance generic{&OS::All::linux_class(), "linux", "arch", "1", "0", "0"};
  // The generic class is held only to this short list; other properties may throw for it, as
  // "firewall" does in the fixture tests.
  for (const char* name : kReadByTheCommand) EXPECT_NO_THROW(OS::property_of(generic, name)) << name;
  // Tables hold property names only.
  for (const auto& cname : OS::All::class_names())
    for (const auto& [name, v] : OS::All::find_class(cname)->properties)
      EXPECT_TRUE(OS::is_property(name)) << cname << " " << name;
  OS::Instance in = OS::_new_instance("linux", "debian", "12", "0", "0");
  // An unknown name is an error and not an empty value, so a misspelt property cannot pass
  // unnoticed.
  EXPECT_THROW(OS::property_of(in, "no_such_property"), Zembra::Exception);
  // An empty system name is replaced by "unknown", and an unknown distribution still yields an
  // instance.
  EXPECT_EQ(OS::_new_instance("", "nosuch", "1", "0", "0").os, "unknown");
}

TEST(OsProperties, ListsPrettyNamesAndTheUbuntuAssertion) {
  OS::clear_cache_after_armorlinux_update();
  // Handing in the five parts sets the identity without reading any file. The clearing calls
  // around such settings keep one identity from hiding the next, here and in later tests.
  OS::_instance({"linux", "ubuntu", "22", "04", "3"});
  EXPECT_EQ(OS::list_contains_value("package_repositories", "universe"), 1);
  EXPECT_EQ(OS::list_contains_value("package_repositories", "epel"), 0);
  // Asking for no value counts as not found and does not throw, whereas the next line throws
  // because that property is a single value and not a list.
  EXPECT_EQ(OS::list_contains_value("package_repositories", std::nullopt), 0);
  EXPECT_THROW(OS::list_contains_value("maillog_path", "x"), Zembra::Exception);
  EXPECT_EQ(std::string(OS::kUnreachableOnUbuntu).size(), 38u);
  EXPECT_THROW(OS::assert_unreachable_on_ubuntu(), Zembra::Exception);
  OS::clear_cache_after_armorlinux_update();
  OS::_instance({"linux", "debian", "12", "0", "0"});
  EXPECT_NO_THROW(OS::assert_unreachable_on_ubuntu());
  OS::clear_cache_after_armorlinux_update();

  // The name must be a supported distribution followed directly by a supported major. Case does
  // not matter and a leading zero is dropped, so "almalinux09" gives "AlmaLinux 9". A missing name
  // or number, a zero, an unsupported release such as 21 or a trailing letter gives an empty
  // string.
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
  // The refusal must also leave the instance untouched, which the next line confirms.
  EXPECT_THROW(OS::clear_cache(), Zembra::Exception);
  EXPECT_EQ(OS::distro(), "debian");
  // This has to come after the refused call, since registering the module is what lets clear_cache
  // through.
  Zembra::LoadModule::register_module(OS::kClearCacheGuardModule);
  OS::clear_cache();
  // Had the Debian instance survived the clearing, the check on the next line would still see it.
  OS::_instance({"linux", "ubuntu", "24", "04", "0"});
  EXPECT_EQ(OS::distro(), "ubuntu");
  OS::clear_cache_after_armorlinux_update();
  // These two expectations hold for a 64-bit build only, where the native unsigned maximum equals
  // the 64-bit one.
  EXPECT_EQ(Zembra::OSSys::Bits::getbits(), 64);
  EXPECT_EQ(Zembra::OSSys::Bits::MAX_NATIVE_UNSIGNED, Zembra::OSSys::Bits::MAX_64_BIT_UNSIGNED);
}

}  // namespace
