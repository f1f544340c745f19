#include "errors/locale_string.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/value.h"
#include "data/json.h"
#include "errors/carp.h"
#include "errors/exception.h"

namespace {

using Zembra::LocaleString;
using Zembra::Data::Value;

TEST(LocaleString, RendersQuietlyInEnglishWithoutALocale) {
  LocaleString::set_locale_handle(nullptr);
  char name[] = "/tmp/phrase-warn.XXXXXX";
  int fd = ::mkstemp(name);
  ::unlink(name);
  int saved = Zembra::Carp::err_fd;
  Zembra::Carp::err_fd = fd;
  LocaleString p("The file “[_1]” is [_2] ~[bytes~].", {"/etc/x", "12"});
  EXPECT_EQ(p.to_string(), "The file “/etc/x” is 12 [bytes].");
  EXPECT_EQ(p.to_en_string(), p.to_string());
  EXPECT_EQ(LocaleString("[_1] and [_3]", {"a"}).to_string(), "a and ");
  Zembra::Carp::err_fd = saved;
  EXPECT_EQ(::lseek(fd, 0, SEEK_END), 0) << "rendering without a locale warned";
  ::close(fd);
}

TEST(LocaleString, ListsAndClones) {
  LocaleString bare("Nothing to add.");
  EXPECT_EQ(bare.to_string(), "Nothing to add.");
  EXPECT_EQ(bare.to_list(), (std::vector<std::string>{"Nothing to add."}));
  LocaleString p("[_1] of [_2]", {"one", "two"});
  LocaleString c = p.clone_with_args({});
  EXPECT_EQ(c.to_list(), (std::vector<std::string>{"[_1] of [_2]"}));
  EXPECT_EQ(p.clone_with_args({"x", "y"}).to_string(), "x of y");
  try {
    LocaleString empty("");
    FAIL();
  } catch (const Zembra::Exception& e) {
    EXPECT_TRUE(e.isa("Zembra::Exception::InvalidParameter"));
  }
}

TEST(LocaleString, FreezingScopesSwitchTheJsonFormAndThawRebuilds) {
  LocaleString p("Service [_1] is [_2].", {"exim", "down"});
  EXPECT_EQ(p.TO_JSON(), Value("Service exim is down."));
  Value frozen;
  {
    auto scope = LocaleString::set_json_to_freeze();
    frozen = p.TO_JSON();
    ASSERT_TRUE(frozen.is_array());
    EXPECT_EQ(frozen, Value::array({"Zembra::LocaleString", "Service [_1] is [_2].", "exim", "down"}));
    {
      auto inner = LocaleString::set_json_to_freeze();
    }
    // Overlapping scopes: the first to go restores the default.
    EXPECT_FALSE(LocaleString::json_frozen());
  }
  EXPECT_EQ(p.TO_JSON(), Value("Service exim is down."));
  EXPECT_EQ(LocaleString::is_frozen(frozen), 1);
  EXPECT_EQ(LocaleString::thaw(frozen).to_list(), p.to_list());
  EXPECT_EQ(LocaleString::thaw(p.frozen_record()), p);
}

TEST(LocaleString, IsFrozenAndThawRefuseWhatIsNoRecord) {
  EXPECT_EQ(LocaleString::is_frozen(std::vector<std::string>{"Zembra::LocaleString"}), 0);
  EXPECT_EQ(LocaleString::is_frozen(std::vector<std::string>{"Zembra::Other", "t"}), 0);
  EXPECT_EQ(LocaleString::is_frozen(Value("Zembra::LocaleString")), 0);
  EXPECT_EQ(LocaleString::is_frozen(Value::array({"Zembra::LocaleString", "t"})), 1);
  for (const Value& bad : {Value("just text"), Value::array({"Zembra::LocaleString"}), Value::object()}) {
    try {
      LocaleString::thaw(bad);
      FAIL();
    } catch (const Zembra::Exception& e) {
      EXPECT_TRUE(e.isa("Zembra::Exception::InvalidParameter"));
      EXPECT_FALSE(e.get("value").empty());
    }
  }
  try {
    LocaleString::thaw(Value("just text"));
  } catch (const Zembra::Exception& e) {
    EXPECT_NE(e.to_string().find("just text"), std::string::npos);
  }
}

}  // namespace
