#include "errors/exception.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using Zembra::Exception;

TEST(Exception, KindsAreMembersOfTheirAncestors) {
  for (const char* kind : {"Services::StartError", "Services::RestartError", "Services::ReloadError",
                           "Services::Down", "Services::Disabled", "Services::NotConfigured",
                           "Services::NotInstalled", "Services::BinaryNotFound", "Services::NotAllowed"}) {
    Exception e = Exception::create(kind, {{"service", "exim"}});
    EXPECT_TRUE(e.isa("Zembra::Exception")) << kind;
    EXPECT_TRUE(e.isa("Zembra::Exception::Services")) << kind;
    EXPECT_TRUE(e.isa(std::string("Zembra::Exception::") + kind)) << kind;
    EXPECT_FALSE(e.isa("Zembra::Exception::IO")) << kind;
  }
  Exception io = Exception::create("IO::FileOpenError", {{"path", "/x"}, {"error", "2"}, {"mode", "<"}});
  EXPECT_TRUE(io.isa("Zembra::Exception::IO"));
  EXPECT_FALSE(io.isa("Zembra::Exception::IO::FileOpen"));  // a prefix of a name is no ancestor
  EXPECT_EQ(io.class_name(), "Zembra::Exception::IO::FileOpenError");
}

TEST(Exception, UnknownKindIsRefusedByName) {
  try {
    (void)Exception::create("No::Such::Kind");
    FAIL() << "created an unknown kind";
  } catch (const Exception& e) {
    EXPECT_EQ(e.class_name(), "Zembra::Exception");
    EXPECT_NE(e.to_string().find("No::Such::Kind"), std::string::npos);
  }
}

TEST(Exception, RenderingsWithAndWithoutIdentifier) {
  Exception e = Exception::create("IO::FileOpenError", {{"path", "/etc/x"}, {"error", std::to_string(ENOENT)}, {"mode", "<"}});
  EXPECT_EQ(e.get("path"), "/etc/x");
  EXPECT_EQ(e.error_number(), ENOENT);
  std::string no_id = e.to_string_no_id();
  EXPECT_NE(no_id.find("/etc/x"), std::string::npos);
  EXPECT_NE(no_id.find("No such file or directory"), std::string::npos);
  EXPECT_EQ(e.to_string(), no_id + " (" + e.id() + ")");
  EXPECT_EQ(e.get_string(), e.to_string());

  Exception t = Exception::create("InvalidParameter", "The value “[_1]” is not valid for [_2].", {"x y", "name"});
  EXPECT_EQ(t.to_string_no_id(), "The value “x y” is not valid for name.");
  Exception raw = Exception::create_raw("Timeout", "[_1] stays as it is");
  EXPECT_EQ(raw.to_string_no_id(), "[_1] stays as it is");
}

TEST(Exception, SuppressorRemovesStackTraceWhileAlive) {
  {
    auto guard = Exception::get_stack_trace_suppressor();
    EXPECT_TRUE(Exception::create("Services::Down", {{"service", "a"}}).longmess().empty());
  }
  EXPECT_FALSE(Exception::create("Services::Down", {{"service", "a"}}).longmess().empty());
}

TEST(Exception, CreationKeepsErrno) {
  errno = EACCES;
  (void)Exception::create("Timeout");
  EXPECT_EQ(errno, EACCES);
}

}  // namespace
