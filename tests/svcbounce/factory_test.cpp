/*
 * Checks how a typed service name becomes a service object: the class name it maps to, whether a
 * registered class or an init script supplies the object, and which exception comes out when
 * neither does. Two classes registered in this program stand for the first case, and scripts
 * written into the init directory stand for the second. The fixture sets the parent pid and
 * empties the argument list before each test, so the outcome does not depend on how the program
 * was started. Scripts stay on disk after a test, so the name used for the unknown service must
 * never get one.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "errors/exception.h"
#include "servicemanager/base.h"
#include "servicemanager/run_context.h"
#include "svcbounce/factory.h"
#include "svcbounce/initd.h"
#include "svcbounce/lock.h"

namespace SM = Zembra::ServiceManager;
namespace F = Zembra::SvcBounce::Factory;
namespace fs = std::filesystem;

namespace {

// The spelling of the registered name matters: "unittestsvc" maps to a first capital and lower
// case after it, so a name ending in "UnitTestSvc" would not be found.
class Unittestsvc : public SM::Base {
 public:
  std::string class_name() const override { return "Zembra::ServiceManager::Services::Unittestsvc"; }
};
ZEMBRA_SERVICE_CLASS(Unittestsvc, "Zembra::ServiceManager::Services::Unittestsvc")

class UnitTestSvcUnderscored : public SM::Base {
 public:
  std::string class_name() const override { return "Zembra::ServiceManager::Services::Unit_test_svc"; }
};
// A second class in this file: registered by hand (the macro registers one
// class per file).
const bool kUnderscoredRegistered = [] {
  // The registered name, not the C++ name of the class, is what the lookup uses. "Unit-Test_SVC"
  // is lowered, its dash becomes an underscore and its first letter a capital, which gives
  // "Unit_test_svc".
  SM::register_service_class("Zembra::ServiceManager::Services::Unit_test_svc",
                             [](const SM::Options& o) -> std::unique_ptr<SM::Base> {
                               return SM::Base::create<UnitTestSvcUnderscored>(o);
                             });
  // Initialising the constant runs the registration before main, so the class is known when the
  // first test starts.
  return true;
}();

void init_script(const std::string& name) {
  fs::create_directories(Zembra::SvcBounce::Initd::INIT_D_DIR);
  std::string path = Zembra::SvcBounce::Initd::INIT_D_DIR + "/" + name;
  std::ofstream(path) << "#!/bin/sh\nexit 0\n";
  // The stream above is a temporary, closed at the end of its statement. A new file has no execute
  // bits, so they are set here.
  fs::permissions(path, fs::perms(0755));
}

class FactoryTest : public testing::Test {
 protected:
  void SetUp() override {
    // Any pid but 1 will do: a parent pid of 1 stands for a start by systemd.
    SM::RunContext::set_parent_pid(4242);
    SM::RunContext::argv().clear();
  }
  void TearDown() override { SM::RunContext::reset_parent_pid(); }
};

}  // namespace

TEST_F(FactoryTest, ClassNames) {
  EXPECT_EQ(F::class_name_for_service("memcached"), "Zembra::ServiceManager::Services::Memcached");
  EXPECT_EQ(F::class_name_for_service("PHP-fpm"), "Zembra::ServiceManager::Services::Php_fpm");
  EXPECT_EQ(F::class_name_for_service("a.b"), "Zembra::ServiceManager::Services::A_b");
}

TEST_F(FactoryTest, ClassWinsOverAnInitScript) {
  // With the script in place both routes could answer, so the result shows which one comes first.
  init_script("unittestsvc");
  auto srv = F::new_service_object({{"service", "unittestsvc"}, {"pidfile", "/run/u.pid"}});
  EXPECT_EQ(srv->class_name(), "Zembra::ServiceManager::Services::Unittestsvc");
  EXPECT_EQ(srv->pidfile(), "/run/u.pid");   // the options reach the class
  EXPECT_TRUE(srv->lock() != nullptr);       // built with the run lock
  // This tells the two kinds of object apart: the generic one in the next test answers true.
  EXPECT_FALSE(srv->is_present("is_enabled"));
}

TEST_F(FactoryTest, InitScriptGivesTheGenericObject) {
  init_script("genericsvc");
  auto srv = F::new_service_object({{"service", "genericsvc"}, {"pidfile", "/run/g.pid"}});
  EXPECT_EQ(srv->class_name(), SM::Base::kClassName);
  EXPECT_EQ(srv->service(), "genericsvc");
  EXPECT_EQ(srv->pidfile(), "/run/g.pid");
  EXPECT_TRUE(srv->is_present("is_enabled"));
  EXPECT_EQ(srv->is_enabled(), 1);
}

TEST_F(FactoryTest, FailuresBeforeAnyObject) {
  EXPECT_THROW(F::new_service_object({}), std::runtime_error);
  EXPECT_THROW(F::new_service_object({{"service", ""}}), std::runtime_error);
  try {
    F::new_service_object({{"service", "nosuchsvc"}, {"longmess", "trace of the caller"}});
    FAIL();
  } catch (const Zembra::Exception& e) {
    EXPECT_EQ(e.class_name(), "Zembra::Exception::Services::Unknown");
    EXPECT_EQ(e.get("service"), "nosuchsvc");
    EXPECT_EQ(e.get("longmess"), "trace of the caller");
  }
  for (const char* bad : {"a/b", "..", "../etc"}) {
    try {
      F::new_service_object({{"service", bad}});
      // Records the failure and goes on to the next name, where FAIL would leave the test.
      ADD_FAILURE() << bad;
    } catch (const Zembra::Exception& e) {
      // The node-name validation's own kind, never a load or an unknown service.
      EXPECT_TRUE(e.class_name() == "Zembra::Exception::InvalidCharacters" ||
                  e.class_name() == "Zembra::Exception::Reserved")
          << bad << ": " << e.class_name();
    }
  }
  // Nothing was locked for any of them.
  EXPECT_FALSE(fs::exists(Zembra::SvcBounce::LOCK_BASE + "/nosuchsvc"));
}

TEST_F(FactoryTest, SandboxMarkerShowsTheLoaderFailure) {
  fs::create_directories(fs::path(F::SANDBOX_MARKER).parent_path());
  // The marker counts by existing. With it, the name that gave Services::Unknown above gives
  // ModuleLoadError.
  std::ofstream(F::SANDBOX_MARKER) << "";
  try {
    F::new_service_object({{"service", "nosuchsvc"}});
    FAIL();
  } catch (const Zembra::Exception& e) {
    EXPECT_EQ(e.class_name(), "Zembra::Exception::ModuleLoadError");
  }
  // A class name that is no module name is never loaded: unknown service.
  try {
    // The leading digit and the dollar sign rule out a module name, so the marker changes nothing
    // here.
    F::new_service_object({{"service", "9x$"}});
    FAIL();
  } catch (const Zembra::Exception& e) {
    EXPECT_EQ(e.class_name(), "Zembra::Exception::Services::Unknown");
  }
  // A marker left behind would change the exception that FailuresBeforeAnyObject expects.
  fs::remove(F::SANDBOX_MARKER);
}

// Every name that reaches a class is the one service: one run lock, named
// by the key that names the class; the object keeps the name as typed (its
// unit or init script may have capitals).
TEST_F(FactoryTest, EveryNameOfAClassIsOneServiceUnderOneLock) {
  ASSERT_TRUE(kUnderscoredRegistered);
  struct Case {
    std::vector<const char*> typed;
    const char* class_name;
  };
  const std::vector<Case> cases = {
      {{"unittestsvc", "UNITTESTSVC", "UnitTestSvc"}, "Zembra::ServiceManager::Services::Unittestsvc"},
      {{"unit_test_svc", "unit-test-svc", "Unit-Test_SVC"}, "Zembra::ServiceManager::Services::Unit_test_svc"},
  };
  for (const auto& c : cases) {
    std::string first_path;
    for (const char* typed : c.typed) {
      SCOPED_TRACE(typed);
      auto srv = F::new_service_object({{"service", typed}});
      EXPECT_EQ(srv->class_name(), c.class_name);
      EXPECT_EQ(srv->service(), typed);
      // The cast gives null for any other kind of lock, so the assertion must come before path()
      // is read.
      auto* lock = dynamic_cast<Zembra::SvcBounce::Lock*>(srv->lock().get());
      ASSERT_NE(lock, nullptr);
      EXPECT_EQ(lock->path(), Zembra::SvcBounce::get_run_lock_file_for_service(typed));
      // The first spelling sets the reference path, and the later spellings of the same class must
      // match it.
      if (first_path.empty()) first_path = lock->path();
      EXPECT_EQ(lock->path(), first_path);
    }
  }
  // The loop compares computed paths with each other; this pins one to a literal file name.
  EXPECT_EQ(Zembra::SvcBounce::get_run_lock_file_for_service("Unit-Test_SVC"),
            Zembra::SvcBounce::LOCK_BASE + "/unit_test_svc");
}
