#include "fileutils/filesystem_node_name.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "errors/exception.h"

namespace {

namespace V = Zembra::Validate::FilesystemNodeName;
using Zembra::Exception;

TEST(FilesystemNodeName, RefusalsNameTheValue) {
  struct Case {
    std::string name, kind, param, param_value;
  };
  const std::string long256(256, 'n');
  for (const Case& c : {Case{"", "Empty", "", ""}, Case{".", "Reserved", "value", "."},
                        Case{"..", "Reserved", "value", ".."}, Case{long256, "TooManyBytes", "maxlength", "255"},
                        Case{"a/b", "InvalidCharacters", "invalid_characters", "/"},
                        Case{"/", "InvalidCharacters", "invalid_characters", "/"},
                        Case{std::string("a\0b", 3), "InvalidCharacters", "invalid_characters", std::string(1, '\0')},
                        Case{std::string(300, '/'), "TooManyBytes", "value", std::string(300, '/')}}) {
    try {
      V::validate_or_die(c.name);
      ADD_FAILURE() << "accepted " << c.name;
    } catch (const Exception& e) {
      EXPECT_EQ(e.class_name(), "Zembra::Exception::" + c.kind) << c.name;
      if (!c.param.empty()) { EXPECT_EQ(e.get(c.param), c.param_value) << c.name; }
      if (!c.name.empty()) { EXPECT_EQ(e.get("value"), c.name); }
    }
    errno = EEXIST;
    EXPECT_EQ(V::is_valid(c.name), 0) << c.name;
    EXPECT_EQ(errno, EEXIST);
  }
  try {
    V::validate_or_die(std::string("a\0b", 3));
  } catch (const Exception& e) {
    EXPECT_NE(e.to_string().find("a\\0b"), std::string::npos) << e.to_string();
  }
}

TEST(FilesystemNodeName, AcceptsAnyOtherName) {
  for (const std::string& name : {std::string(255, 'n'), std::string("..."), std::string(".hidden"),
                                  std::string("with space"), std::string("caf\xc3\xa9"), std::string("\xff\xfe"),
                                  std::string("a\\b"), std::string("-dash")}) {
    EXPECT_EQ(V::validate_or_die(name), 1) << name;
    EXPECT_EQ(V::is_valid(name), 1) << name;
  }
}

}  // namespace
