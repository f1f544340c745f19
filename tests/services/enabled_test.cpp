#include "services/enabled.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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
  EXPECT_TRUE(fs::exists("/etc/memcacheddisable"));
  EXPECT_EQ(Enabled::is_enabled("memcached"), 0);
  EXPECT_EQ(Enabled::touch_disable_file("memcached"), 1);  // already off: nothing written
  EXPECT_EQ(Enabled::remove_disable_files("memcached"), 1);
  EXPECT_EQ(Enabled::is_enabled("memcached"), 1);
}

TEST_F(EnabledState, ALinkedMarkerDisablesAndIsNotRemoved) {
  installed("memcached");
  write("/tmp/marker-target", "");
  fs::create_symlink("/tmp/marker-target", "/etc/memcached.block");
  EXPECT_EQ(Enabled::is_enabled("memcached"), 0);
  EXPECT_EQ(Enabled::remove_disable_files("memcached"), 0);  // the link still disables it
  EXPECT_TRUE(fs::is_symlink("/etc/memcached.block"));
  fs::remove("/etc/memcached.block");
  fs::create_directory("/etc/memcacheddisable");
  EXPECT_EQ(Enabled::remove_disable_files("memcached"), 0);  // a directory too
  fs::remove("/etc/memcacheddisable");
}

TEST_F(EnabledState, SharedMarkerListsAndAliases) {
  EXPECT_EQ(Enabled::get_files_for_service("bind"), Enabled::get_files_for_service("dns"));
  EXPECT_EQ(Enabled::get_files_for_service("imap")[0], Enabled::get_files_for_service("mail")[0]);
  // mailman is governed by the configuration: no markers.
  EXPECT_FALSE(Enabled::service_has_files("mailman"));
  EXPECT_EQ(Enabled::touch_disable_file("mailman"), 1);
  EXPECT_EQ(Enabled::remove_disable_files("mailman"), 1);
}

TEST_F(EnabledState, MailAccessProtocols) {
  struct Case { const char* protocols_file; const char* conf; bool imap; bool pop; };
  const Case cases[] = {
      {nullptr, nullptr, true, true},                           // the default list
      {"imap pop3\n", nullptr, true, true},                     // a final line break keeps POP on
      {"imap\n", "protocols: imap pop3\n", true, false},        // the protocols file wins
      {nullptr, "# x\nprotocols:\timap lmtp  \n", true, false},
      {nullptr, "listen = *\n", true, true},                    // no protocols line: the default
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
}

}  // namespace
