#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "errors/exception.h"
#include "servertype/profile.h"
#include "servertype/profile_roles.h"
#include "servertype/role.h"
#include "servertype/server_type.h"

namespace {

namespace fs = std::filesystem;
using namespace Zembra::Server::Type;
namespace Roles = Zembra::Server::Type::Profile::Roles;

class RolesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(ROLES_TOUCHFILE_BASE_PATH);
    fs::create_directories(ROLES_TOUCHFILE_BASE_PATH);
    Role::EnabledCache::_unset_all();
    Role::_clear_available_cache();
    Profile::_reset_cache();
    postgres_role_available = [] { return true; };
  }
  static void disable(const std::string& role) {
    std::ofstream(ROLES_TOUCHFILE_BASE_PATH + "/" + role) << "";
  }
};

TEST_F(RolesTest, TouchFileSwitchesRoleOffAndAnswerIsCached) {
  EXPECT_EQ(Role("WebServer").is_enabled(), 1);
  disable("WebServer");
  EXPECT_EQ(Role("Zembra::Server::Type::Role::WebServer").is_enabled(), 1);  // cached, shared by both names
  Role::EnabledCache::unset(Role::class_name_for("WebServer"));
  EXPECT_EQ(Role("WebServer").is_enabled(), 0);
  try {
    Role("WebServer").verify_enabled();
    FAIL();
  } catch (const Zembra::Exception& e) {
    EXPECT_TRUE(e.isa("Zembra::Exception::System::RequiredRoleDisabled"));
    EXPECT_EQ(e.get("role"), "WebServer");
  }
  EXPECT_THROW(Role::EnabledCache::set("x", 2), Zembra::Exception);
  EXPECT_THROW(Role("NoSuchRole"), Zembra::Exception);
}

TEST_F(RolesTest, ServiceAllowedWhileAnyListingRoleIsOn) {
  EXPECT_EQ(Roles::is_service_allowed("memcached"), 1);  // no role lists it
  // zqdavd is listed by MailReceive, WebDisk and CalendarContact.
  disable("WebDisk");
  disable("CalendarContact");
  EXPECT_EQ(Roles::is_service_allowed("zqdavd"), 1);
  disable("MailReceive");
  Role::EnabledCache::_unset_all();
  EXPECT_EQ(Roles::is_service_allowed("zqdavd"), 0);
  disable("WebServer");
  EXPECT_EQ(Roles::is_service_allowed("httpd"), 0);
}

TEST_F(RolesTest, PostgresIsOffWhileUnavailable) {
  postgres_role_available = [] { return false; };
  EXPECT_EQ(Role("Postgres").is_enabled(), 0);
  EXPECT_EQ(Roles::is_service_allowed("postgresql"), 0);
}

TEST_F(RolesTest, VerifyRulesByMatchType) {
  disable("FTP");
  struct Case { std::vector<std::string> roles; std::string match; bool passes; };
  const Case cases[] = {
      {{"FTP", "DNS"}, "", false},  {{"FTP", "DNS"}, "all", false}, {{"FTP", "DNS"}, "any", true},
      {{}, "all", true},            {{}, "any", false},             {{"FTP"}, "any", false},
  };
  for (const auto& c : cases) {
    bool passed = true;
    try {
      Roles::verify_roles_enabled(Roles::RoleRule{c.roles, c.match});
    } catch (const Zembra::Exception& e) {
      passed = false;
      EXPECT_EQ(e.get("roles"), c.roles.empty() ? "" : "FTP");
    }
    EXPECT_EQ(passed, c.passes) << c.match << " " << c.roles.size();
  }
  EXPECT_THROW(Roles::verify_roles_enabled(Roles::RoleRule{{"DNS"}, "most"}), Zembra::Exception);
  EXPECT_FALSE(Roles::are_roles_enabled(std::vector<std::string>{"DNS", "FTP"}));
  EXPECT_EQ(Roles::is_role_enabled("MailLocal"), 1);
}

TEST_F(RolesTest, CurrentProfileFollowsTheRoles) {
  EXPECT_EQ(Profile::get_current_profile(), "STANDARD");
  // A DNS node: every role off except DNS and the always-on ones.
  for (const auto& cls : Profile::get_disabled_roles_for_profile(Profile::QUARLE))
    disable(Role(cls).short_name());
  disable("MySQL");
  Role::EnabledCache::_unset_all();
  Profile::_reset_cache();
  EXPECT_EQ(Profile::get_current_profile(), "QUARLE");
  EXPECT_TRUE(Profile::is_valid_for_profile(std::vector<std::string>{"TESSIN", "QUARLE"}));
  EXPECT_TRUE(Profile::get_disabled_roles_for_profile(Profile::STANDARD).empty());
  EXPECT_EQ(Profile::get_disabled_roles_for_profile(Profile::FIRNAX).size(), 18u - 8u);
  EXPECT_THROW(Profile::get_disabled_roles_for_profile("NOPE"), Zembra::Exception);
}

TEST(ServerType, LumbraMarker) {
  LUMBRA_MODE.reset();
  fs::remove(LUMBRA_MARKER);
  fs::create_directories(fs::path(LUMBRA_MARKER).parent_path());
  EXPECT_EQ(is_lumbra(), 0);
  std::ofstream(LUMBRA_MARKER) << "";
  EXPECT_EQ(is_lumbra(), 1);
  fs::remove(LUMBRA_MARKER);
  LUMBRA_MODE = 1;
  EXPECT_EQ(is_lumbra(), 1);
  LUMBRA_MODE.reset();
}

}  // namespace
