#include "services/enabled.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config/config_files.h"
#include "config/zq_conf_guard.h"
#include "servertype/role.h"
#include "servertype/server_type.h"
#include "services/installed.h"

namespace {

namespace fs = std::filesystem;
namespace Enabled = Zembra::Services::Enabled;
namespace Installed = Zembra::Services::Installed;

class EnabledState : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(Installed::monvexd_dir);
    fs::create_directories(Installed::monvexd_dir);
    for (const char* s : {"memcached", "exim", "spamd", "mysql", "httpd", "bind", "pdns", "dns", "imap", "mail"})
      for (const auto& f : Enabled::get_files_for_service(std::string(s))) fs::remove(f);
    fs::remove(Enabled::PROTOCOLS_FILE);
    fs::remove(Enabled::DOVECOT_CONF_FILE);
    Zembra::Server::Type::LUMBRA_MODE = 0;
  }
  void TearDown() override { Zembra::Server::Type::LUMBRA_MODE.reset(); }
  static void installed(const std::string& service) { std::ofstream(Installed::monvexd_dir + "/" + service) << ""; }
  static void write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
  }
};

TEST_F(EnabledState, MarkersSwitchAServiceOffAndOn) {
  EXPECT_EQ(Enabled::is_enabled(std::string()), -1);
  EXPECT_FALSE(Enabled::touch_disable_file(std::string()).has_value());
  EXPECT_EQ(Enabled::is_enabled("memcached"), 0);  // not installed
  installed("memcached");
  EXPECT_EQ(Enabled::is_enabled("memcached"), 1);
  EXPECT_EQ(Enabled::touch_disable_file("memcached"), 1);
  EXPECT_TRUE(fs::exists(Enabled::first_marker("memcached")));
  EXPECT_EQ(Enabled::is_enabled("memcached"), 0);
  EXPECT_EQ(Enabled::touch_disable_file("memcached"), 1);  // already off: nothing written
  EXPECT_EQ(Enabled::remove_disable_files("memcached"), 1);
  EXPECT_EQ(Enabled::is_enabled("memcached"), 1);
}

// The registry knows a service by its name in lower case: a name typed in
// capitals reads and writes the same markers.
TEST_F(EnabledState, EveryLetterCaseOfANameIsOneService) {
  installed("memcached");
  EXPECT_EQ(Enabled::is_enabled("MemCached"), 1);
  EXPECT_EQ(Enabled::touch_disable_file("MEMCACHED"), 1);
  EXPECT_TRUE(fs::exists(Enabled::first_marker("memcached")));
  EXPECT_FALSE(fs::exists(Enabled::first_marker("MEMCACHED")));
  EXPECT_EQ(Enabled::is_enabled("memcached"), 0);
  EXPECT_EQ(Enabled::is_enabled("Memcached"), 0);
  EXPECT_EQ(Enabled::remove_disable_files("MemCached"), 1);
  EXPECT_EQ(Enabled::is_enabled("memcached"), 1);
}

TEST_F(EnabledState, ALinkedMarkerDisablesAndIsNotRemoved) {
  installed("memcached");
  write("/tmp/marker-target", "");
  fs::create_symlink("/tmp/marker-target", Enabled::second_marker("memcached"));
  EXPECT_EQ(Enabled::is_enabled("memcached"), 0);
  EXPECT_EQ(Enabled::remove_disable_files("memcached"), 0);  // the link still disables it
  EXPECT_TRUE(fs::is_symlink(Enabled::second_marker("memcached")));
  fs::remove(Enabled::second_marker("memcached"));
  fs::create_directory(Enabled::first_marker("memcached"));
  EXPECT_EQ(Enabled::remove_disable_files("memcached"), 0);  // a directory too
  fs::remove(Enabled::first_marker("memcached"));
  // A dangling link switches nothing off: it is left, and the answer is 1.
  fs::create_symlink("/tmp/no-such-marker-target", Enabled::second_marker("memcached"));
  EXPECT_EQ(Enabled::is_enabled("memcached"), 1);
  EXPECT_EQ(Enabled::remove_disable_files("memcached"), 1);
  EXPECT_TRUE(fs::is_symlink(Enabled::second_marker("memcached")));
  fs::remove(Enabled::second_marker("memcached"));
}

// The disable markers against the rules of is_enabled: touch_disable_file
// writes a marker only where the marker decides the service, and then
// exactly the first marker of its list; the service is off afterwards and
// on again once remove_disable_files has run.
TEST_F(EnabledState, MarkerRules) {
  struct Case {
    const char* service;
    bool installed;        // a monitor file for it
    const char* flag_file;  // an enabled-flag file to create first
    int touch;             // touch_disable_file's answer
    std::string created;   // the one marker written, or ""
    const char* also_off;  // another service the marker switches off
    int after_touch;       // is_enabled after touch_disable_file
  };
  const Case cases[] = {
      {"memcached", true, nullptr, 1, Enabled::first_marker("memcached"), nullptr, 0},
      {"bind", true, nullptr, 1, Enabled::first_marker("bind"), "dns", 0},  // shared with pdns and dns
      {"logvexd", false, nullptr, 1, Enabled::first_marker("logvexd"), nullptr, 0},
      {"nginx", false, nullptr, 1, "", nullptr, 0},  // not installed: already off
      // Decided by other rules: no marker, and no success.
      {"imap", false, nullptr, 0, "", nullptr, 1},  // the mail marker would switch mail off
      {"pop", false, nullptr, 0, "", nullptr, 1},
      {"zqkorvd", false, Enabled::KORV_ENABLED_FILE.c_str(), 0, "", nullptr, 1},
      {"zqsrvd", false, nullptr, 0, "", nullptr, 1},
      {"zqmaintd", false, nullptr, 0, "", nullptr, 1},
      {"mailman", false, nullptr, 1, "", nullptr, 1},  // no markers at all
      {"zqgreylistd", false, Enabled::GREYLIST_ENABLED_FILE.c_str(), 1, "", nullptr, 0},
  };
  const std::vector<std::string> others = {"mail", "dns", "imap", "pop"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    const std::string name = c.service;
    std::vector<std::string> markers = {Enabled::first_marker(name), Enabled::second_marker(name)};
    for (const auto& s : others)
      for (const auto& f : Enabled::get_files_for_service(s)) markers.push_back(f);
    for (const auto& f : Enabled::get_files_for_service(name)) markers.push_back(f);
    for (const auto& f : markers) fs::remove(f);
    if (c.installed) installed(name);
    if (c.flag_file) write(c.flag_file, "");
    const int also_before = c.also_off ? Enabled::is_enabled(c.also_off) : 0;

    EXPECT_EQ(Enabled::touch_disable_file(name), c.touch);
    for (const auto& f : markers)
      EXPECT_EQ(fs::exists(fs::symlink_status(f)), f == c.created) << f;
    EXPECT_EQ(Enabled::is_enabled(name), c.after_touch);
    EXPECT_EQ(Enabled::is_enabled("mail"), 1) << "mail must stay on";
    if (c.also_off) {
      EXPECT_EQ(also_before, 1);
      EXPECT_EQ(Enabled::is_enabled(c.also_off), 0);
    }
    EXPECT_EQ(Enabled::remove_disable_files(name), 1);
    if (!c.created.empty()) { EXPECT_EQ(Enabled::is_enabled(name), 1); }
    for (const auto& f : markers) fs::remove(f);
    if (c.flag_file) fs::remove(c.flag_file);
  }
}

TEST_F(EnabledState, SharedMarkerListsAndAliases) {
  EXPECT_EQ(Enabled::get_files_for_service("bind"), Enabled::get_files_for_service("dns"));
  EXPECT_EQ(Enabled::get_files_for_service("imap")[0], Enabled::get_files_for_service("mail")[0]);
  // mailman is governed by the configuration: no markers.
  EXPECT_FALSE(Enabled::service_has_files("mailman"));
  EXPECT_EQ(Enabled::touch_disable_file("mailman"), 1);
  EXPECT_EQ(Enabled::remove_disable_files("mailman"), 1);
}

// The mailing-list service is governed by one configuration key: on while
// the key is missing, empty or 0, off while it holds a true value; a marker
// never decides it.
TEST_F(EnabledState, TheMailingListServiceFollowsItsConfigurationKey) {
  namespace ConfigFiles = Zembra::ConfigFiles;
  using Zembra::Config::ZqConfGuard;
  const std::string saved_conf = ConfigFiles::zembra_config_file;
  const std::string saved_cache = ConfigFiles::zembra_config_cache_file;
  const std::string dir = "/tmp/enabled-test-conf";
  fs::create_directories(dir);
  ConfigFiles::zembra_config_file = dir + "/zembra.conf";
  ConfigFiles::zembra_config_cache_file = dir + "/zembra.conf.cache";
  const std::string key = Enabled::MAILMAN_OFF_KEY;
  struct Case { const char* lines; int enabled; };
  const Case cases[] = {
      {"", 1},
      {"=0\n", 1},
      {"=\n", 1},
      {"=1\n", 0},
      {"=yes\n", 0},
  };
  for (const auto& c : cases) {
    const std::string text = *c.lines ? "hostname=h\n" + key + c.lines : std::string("hostname=h\n");
    SCOPED_TRACE(text);
    fs::remove(ConfigFiles::zembra_config_cache_file);
    write(ConfigFiles::zembra_config_file, text);
    ZqConfGuard::clearcache();
    EXPECT_EQ(Enabled::is_enabled("mailman"), c.enabled);
  }
  ConfigFiles::zembra_config_file = saved_conf;
  ConfigFiles::zembra_config_cache_file = saved_cache;
  ZqConfGuard::clearcache();
  fs::remove_all(dir);
}

TEST_F(EnabledState, MailAccessProtocols) {
  struct Case { const char* protocols_file; const char* conf; bool imap; bool pop; };
  const Case cases[] = {
      {nullptr, nullptr, true, true},                           // the default list
      {"imap pop3\n", nullptr, true, true},                     // a final line break keeps POP on
      {"imap\n", "protocols: imap pop3\n", true, false},        // the protocols file wins
      {nullptr, "# x\nprotocols:\timap lmtp  \n", true, false},
      {nullptr, "listen = *\n", true, true},                    // no protocols line: the default
      // A bare "protocols:" line is passed over for the next one.
      {nullptr, "protocols:\nprotocols: pop3\n", false, true},
      // One of blanks only counts: an empty list, so the default.
      {nullptr, "protocols:  \nprotocols: pop3\n", true, true},
  };
  for (const auto& c : cases) {
    fs::remove(Enabled::PROTOCOLS_FILE);
    fs::remove(Enabled::DOVECOT_CONF_FILE);
    if (c.protocols_file) write(Enabled::PROTOCOLS_FILE, c.protocols_file);
    if (c.conf) write(Enabled::DOVECOT_CONF_FILE, c.conf);
    EXPECT_EQ(Enabled::is_enabled("imap"), c.imap ? 1 : 0) << (c.protocols_file ? c.protocols_file : "") << (c.conf ? c.conf : "");
    EXPECT_EQ(Enabled::is_enabled("pop"), c.pop ? 1 : 0) << (c.protocols_file ? c.protocols_file : "") << (c.conf ? c.conf : "");
  }
}

TEST_F(EnabledState, InstalledChecks) {
  EXPECT_EQ(Installed::service_is_installed("named"), 1);      // always installed
  EXPECT_EQ(Installed::service_is_installed("zembralogd"), 1);  // its checker says always
  EXPECT_EQ(Installed::service_is_installed("bad name"), 0);
  EXPECT_EQ(Installed::service_is_installed("../x"), 0);
  EXPECT_EQ(Installed::service_is_installed("imap"), 1);
  Zembra::Server::Type::LUMBRA_MODE = 1;
  EXPECT_EQ(Installed::service_is_installed("imap"), 0);
  EXPECT_EQ(Installed::service_is_installed("zqdavd"), 0);
  Zembra::Server::Type::LUMBRA_MODE = 0;
  // A checker whose program is missing wins over the monitor's file.
  installed("p0f");
  fs::remove("/usr/local/zembra/3rdparty/bin/p0f");
  EXPECT_EQ(Installed::service_is_installed("p0f"), 0);
  write("/usr/local/zembra/3rdparty/bin/p0f", "");
  EXPECT_EQ(Installed::service_is_installed("p0f"), 1);
  // Without a checker, the monitor's file decides.
  EXPECT_EQ(Installed::service_is_installed("memcached"), 0);
  installed("memcached");
  EXPECT_EQ(Installed::service_is_installed("memcached"), 1);
  // The PHP process manager: installed once one PHP build has its php-fpm.
  fs::remove_all("/usr/local/zembra/php");
  EXPECT_EQ(Installed::service_is_installed("apache_php_fpm"), 0);
  fs::create_directories("/usr/local/zembra/php/php83/sbin");
  EXPECT_EQ(Installed::service_is_installed("apache_php_fpm"), 0);
  write("/usr/local/zembra/php/php83/sbin/php-fpm", "");
  EXPECT_EQ(Installed::service_is_installed("apache_php_fpm"), 1);
  fs::remove_all("/usr/local/zembra/php");
}

}  // namespace
