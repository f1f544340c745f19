#include "data/load_module.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "data/load_module_custom.h"
#include "data/load_module_name.h"
#include "errors/carp.h"

namespace LM = Zembra::LoadModule;
namespace fs = std::filesystem;

namespace {

constexpr const char* kServices = "Zembra::ServiceManager::Services::";
const std::string kFixtures = ZEMBRA_FIXTURE_MODULE_DIR "/Zembra/ServiceManager/Services/";

// Two module directories (system and custom) that tests fill with copies
// of the fixture modules; the search path and the custom directory point
// at them for the length of a test.
class ModuleDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/modtest.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    saved_path_ = LM::module_search_path;
    saved_custom_ = LM::Custom::_CUSTOM_MODULES_DIR;
    LM::module_search_path = {root_ + "/system"};
    LM::Custom::_CUSTOM_MODULES_DIR = root_ + "/custom";
    warnings_ = root_ + "/warnings";
    saved_err_fd_ = Zembra::Carp::err_fd;
    saved_out_fd_ = Zembra::Carp::out_fd;
    Zembra::Carp::err_fd = ::open(warnings_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    Zembra::Carp::out_fd = Zembra::Carp::err_fd;
  }
  void TearDown() override {
    ::close(Zembra::Carp::err_fd);
    Zembra::Carp::err_fd = saved_err_fd_;
    Zembra::Carp::out_fd = saved_out_fd_;
    LM::module_search_path = saved_path_;
    LM::Custom::_CUSTOM_MODULES_DIR = saved_custom_;
    fs::remove_all(root_);
  }

  // Installs fixture `fixture` (or `content` when given) as service module
  // `name` in directory `where` ("system" or "custom").
  void install(const std::string& where, const std::string& name, const std::string& fixture,
               mode_t mode = 0644) {
    const fs::path dir = fs::path(root_) / where / "Zembra/ServiceManager/Services";
    fs::create_directories(dir);
    const fs::path target = dir / (name + ".so");
    if (fixture.rfind("bytes:", 0) == 0) {
      std::ofstream(target) << fixture.substr(6);
    } else {
      fs::copy_file(kFixtures + fixture + ".so", target, fs::copy_options::overwrite_existing);
    }
    ASSERT_EQ(::chmod(target.c_str(), mode), 0);
  }

  std::string warnings() {
    std::ifstream in(warnings_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // A service-module name unique to this test run (the loaded set lives as
  // long as the process).
  static std::string service(const std::string& base) {
    static int n = 0;
    return std::string(kServices) + base + std::to_string(++n);
  }

  std::string root_, saved_custom_, warnings_;
  std::vector<std::string> saved_path_;
  int saved_err_fd_ = 2, saved_out_fd_ = 1;
};

Zembra::Exception load_failure(const std::string& name) {
  try {
    LM::load_module_by_name(name);
  } catch (const Zembra::Exception& e) {
    return e;
  }
  return Zembra::Exception::create_base_raw("loaded");
}

}  // namespace

TEST(LoadModuleNames, NameCheckAndFileKey) {
  for (const char* good : {"Zembra", "Zembra::Kill", "Zembra'Kill", "_x::y9::Z_1", "A::B'C"})
    EXPECT_TRUE(LM::is_valid_module_name(good)) << good;
  for (const char* bad : {"", "9Zembra", "Zembra::", "::Zembra", "Zembra:Kill", "Zembra:::Kill", "Zembra''Kill",
                          "Zembra::Kill/../x", "Zembra::Ki-ll", "Zembra Kill", "Zembra::Kill\n"})
    EXPECT_FALSE(LM::is_valid_module_name(bad)) << bad;
  EXPECT_EQ(LM::Utils::module_path("Zembra::ServiceManager::Services::Nginx"), "Zembra/ServiceManager/Services/Nginx.so");
  EXPECT_EQ(LM::Utils::module_path("Zembra'Kill"), "Zembra/Kill.so");
  EXPECT_EQ(LM::Utils::module_path("Zembra/Kill.so"), "Zembra/Kill.so");
  EXPECT_EQ(LM::Utils::module_path(""), "");
  EXPECT_EQ(LM::_single_quote("it's a\\b"), "'it\\'s a\\\\b'");
}

TEST(LoadModuleNames, RefusedNames) {
  for (const char* name : {"Zembra/Kill", "9Zembra", "Zembra::"}) {
    Zembra::Exception e = load_failure(name);
    EXPECT_EQ(e.kind(), "InvalidParameter") << name;
    EXPECT_NE(e.to_string_no_id().find(name), std::string::npos) << e.to_string_no_id();
  }
  // The forbidden character is refused even for a module that is loaded.
  LM::register_module("Zembra::Compiled::Slash");
  EXPECT_EQ(load_failure("Zembra::Compiled::Slash/").kind(), "InvalidParameter");
}

TEST(LoadModuleNames, CompiledInModulesCountAsLoaded) {
  EXPECT_FALSE(LM::module_is_loaded("Zembra::Compiled::Thing"));
  LM::register_module("Zembra::Compiled::Thing");
  EXPECT_TRUE(LM::module_is_loaded("Zembra::Compiled::Thing"));
  errno = EXDEV;
  const auto saved = LM::module_search_path;
  LM::module_search_path = {"/nonexistent"};
  EXPECT_EQ(LM::load_module_by_name("Zembra::Compiled::Thing"), "Zembra::Compiled::Thing");
  EXPECT_EQ(errno, EXDEV);
  EXPECT_TRUE(LM::loadmodule("Compiled::Thing"));
  EXPECT_TRUE(LM::zembra_namespace_module_is_loaded("Compiled::Thing"));
  LM::module_search_path = saved;
}

TEST_F(ModuleDirs, LoadsASharedObjectWithItsImportList) {
  const std::string name = service("Good");
  install("system", name.substr(strlen(kServices)), "Fixture");
  EXPECT_EQ(LM::load_module_by_name(name, {"it's", "a\\b"}), name);
  EXPECT_TRUE(LM::module_is_loaded(name));
  auto imports = reinterpret_cast<const char* (*)()>(LM::module_symbol(name, "fixture_imports"));
  auto calls = reinterpret_cast<int (*)()>(LM::module_symbol(name, "fixture_init_calls"));
  ASSERT_NE(imports, nullptr);
  EXPECT_STREQ(imports(), "'it\\'s','a\\\\b'");
  // Loaded once: a second load neither searches nor initialises again.
  fs::remove_all(root_ + "/system");
  EXPECT_EQ(LM::load_module_by_name(name), name);
  EXPECT_EQ(calls(), 1);
  EXPECT_EQ(LM::module_symbol(name, "no_such_symbol"), nullptr);
}

TEST_F(ModuleDirs, NotFoundAndFailedToLoadStayApart) {
  const std::string absent = service("Absent");
  Zembra::Exception e = load_failure(absent);
  EXPECT_EQ(e.kind(), "ModuleLoadError");
  EXPECT_EQ(e.get("module"), absent);
  EXPECT_TRUE(LM::module_not_found(e));
  EXPECT_EQ(LM::try_load_module(absent).outcome, LM::LoadOutcome::NotFound);

  struct Case {
    std::string fixture;
    mode_t mode;
    std::string error;
  } cases[] = {
      {"Unresolved", 0644, "undefined symbol"},
      {"bytes:" + std::string(200, 'x'), 0644, "ELF"},
      {"Fixture", 0666, "writable by group or others"},
      {"Fixture", 0664, "writable by group or others"},
  };
  for (const auto& c : cases) {
    const std::string name = service("Broken");
    install("system", name.substr(strlen(kServices)), c.fixture, c.mode);
    Zembra::Exception f = load_failure(name);
    EXPECT_EQ(f.kind(), "ModuleLoadError") << c.fixture;
    EXPECT_FALSE(LM::module_not_found(f)) << c.fixture;
    EXPECT_NE(LM::load_error_string(f).find(c.error), std::string::npos) << LM::load_error_string(f);
    EXPECT_FALSE(LM::module_is_loaded(name));
  }
  // A directory on the way that others may write makes the module untrusted.
  const std::string name = service("InOpenDir");
  install("system", name.substr(strlen(kServices)), "Fixture");
  ASSERT_EQ(::chmod((root_ + "/system/Zembra/ServiceManager").c_str(), 0777), 0);
  Zembra::Exception f = load_failure(name);
  EXPECT_FALSE(LM::module_not_found(f));
  EXPECT_NE(LM::load_error_string(f).find("/system/Zembra/ServiceManager” is writable"), std::string::npos)
      << LM::load_error_string(f);
  ASSERT_EQ(::chmod((root_ + "/system/Zembra/ServiceManager").c_str(), 0755), 0);
  EXPECT_EQ(LM::load_module_by_name(name), name);
}

TEST_F(ModuleDirs, CustomDirectoryComesFirstUnlessBuiltinFirst) {
  const std::string twin = service("Twin");
  const std::string base = twin.substr(strlen(kServices));
  install("system", base, "bytes:broken");
  install("custom", base, "Fixture");
  const auto path_before = LM::module_search_path;
  EXPECT_EQ(LM::Custom::load_module_by_name(twin), twin);
  EXPECT_EQ(LM::Utils::loaded_modules().at(LM::Utils::module_path(twin)),
            root_ + "/custom/" + LM::Utils::module_path(twin));
  EXPECT_EQ(LM::module_search_path, path_before);

  const std::string other = service("Twin");
  install("system", other.substr(strlen(kServices)), "bytes:broken");
  install("custom", other.substr(strlen(kServices)), "Fixture");
  EXPECT_THROW(LM::Custom::load_module_by_name(other, {.builtin_first = true}), Zembra::Exception);
  EXPECT_EQ(LM::module_search_path, path_before);  // restored after the throw as well
  // Without the custom directory on the path it is not searched at all.
  const std::string only_custom = service("OnlyCustom");
  install("custom", only_custom.substr(strlen(kServices)), "Fixture");
  EXPECT_TRUE(LM::module_not_found(load_failure(only_custom)));
  EXPECT_EQ(LM::Custom::load_module_by_name(only_custom), only_custom);

  std::vector<std::string> listed = LM::Custom::list_modules_for_namespace("Zembra::ServiceManager::Services");
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> want = {base, other.substr(strlen(kServices)), only_custom.substr(strlen(kServices))};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed, want);
}

TEST_F(ModuleDirs, LazyLoadRetriesAfterAFailure) {
  const std::string name = service("Lazy");
  const std::string base = name.substr(strlen(kServices));
  install("system", base, "bytes:broken");
  EXPECT_FALSE(LM::lazy_load_module(name));
  EXPECT_EQ(LM::Utils::loaded_modules().count(LM::Utils::module_path(name)), 0u);
  EXPECT_NE(warnings().find("failed to load"), std::string::npos);
  install("system", base, "Fixture");
  EXPECT_TRUE(LM::lazy_load_module(name));
  EXPECT_FALSE(LM::lazy_load_module(name));  // loaded already

  EXPECT_FALSE(LM::lazy_load_module("9bad"));
  EXPECT_NE(warnings().find("9bad"), std::string::npos);
  EXPECT_FALSE(LM::loadmodule(""));
  EXPECT_FALSE(LM::loadmodule("ServiceManager::Services::NeverThere"));

  // A key without a file: not loaded, but the lazy loader leaves it alone.
  const std::string pending = service("Pending");
  LM::Utils::loaded_modules()[LM::Utils::module_path(pending)] = std::nullopt;
  EXPECT_FALSE(LM::module_is_loaded(pending));
  install("system", pending.substr(strlen(kServices)), "Fixture");
  EXPECT_FALSE(LM::lazy_load_module(pending));
  EXPECT_FALSE(LM::module_is_loaded(pending));
}

TEST_F(ModuleDirs, ModuleNamesInADirectory) {
  EXPECT_TRUE(LM::Name::get_module_names_from_directory(root_ + "/missing").empty());
  const std::string dir = root_ + "/names";
  fs::create_directories(dir);
  for (const char* f : {"Alpha.so", "Beta.so", ".so", "x.txt", "dso", "Gamma.so.1"}) std::ofstream(dir + "/" + f) << "";
  std::vector<std::string> names = LM::Name::get_module_names_from_directory(dir);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Beta"}));
  const std::string file = dir + "/Alpha.so";
  EXPECT_THROW(LM::Name::get_module_names_from_directory(file), Zembra::Exception);
}
