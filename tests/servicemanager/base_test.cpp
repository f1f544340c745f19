/*
 * Checks the life of a service object from create() to its destruction: the fields it fills, its
 * lock, the action it picks from command-line words, its status, manager and exceptions.
 * RunContext is pointed at a fake library, from which the object draws its parser, lock, unit
 * record and status text. run_from_argv() hands the words to that parser, and a recording subclass
 * notes the action that results. RunContext is shared by the whole process, so the fixture sets it
 * up and resets it around each test. Root is needed, as the fixture writes under /run and one test
 * changes its user id.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <fstream>
#include <stdexcept>

#include "errors/exception.h"
#include "servicemanager/base.h"
#include "servicemanager/run_context.h"
#include "support/child_wait.h"

namespace SM = Zembra::ServiceManager;
using Zembra::Exception;

namespace {

// Records what the service object shows.
class RecordingOutput : public Zembra::Output {
 public:
  std::vector<std::string> lines;
  bool message(std::string_view type, const Contents& c, const Source&, int partial, int) override {
    lines.push_back(std::string(type) + (partial ? "(partial)" : "") + ":" + c.text());
    return true;
  }
};

// Adds its releases to a counter in the library, which outlives the lock, so a test can read the
// count after the service object is gone.
class FakeLock : public SM::RunLock {
 public:
  explicit FakeLock(int* released) : released_(released) {}
  int release() override {
    ++*released_;
    return 1;
  }

 private:
  int* released_;
};

// A restart library whose parser reads a few words and whose running
// check answers from a text.
class FakeLibrary : public SM::RestartLibrary {
 public:
  std::vector<std::string> locks;
  int released = 0;
  int setuppath_calls = 0;
  std::string status_text;
  // nullopt means that systemd has no unit for the service; an empty record still counts as a
  // unit.
  std::optional<SM::UnitRecord> unit;
  std::vector<std::string> words_seen;
  std::shared_ptr<RecordingOutput> output = std::make_shared<RecordingOutput>();

  // A restart value of -1 asks for a stop, -2 for a reload, 0 goes with status and check, and the
  // default that remains when no word is known leads to a restart. --force and --nograceful are
  // not read here, so their effect in the tests comes from run_from_argv() itself.
  SM::ParsedOptions parseargv() override {
    words_seen = SM::RunContext::argv();
    SM::ParsedOptions r;
    for (const auto& w : words_seen) {
      if (w == "--stop") r.restart = -1;
      if (w == "--reload") r.restart = -2;
      if (w == "--status") r.status = true, r.restart = 0;
      if (w == "--check") r.check = true, r.restart = 0;
      if (w == "--verbose") r.verbose = 1;
      if (w == "--graceful") r.graceful = true;
      // "--attempt=" is 10 characters long, so "--attempt=3" passes on "3".
      if (w.rfind("--attempt=", 0) == 0) r.restart_attempts = w.substr(10);
    }
    // Overwrites the shared arguments, of which words_seen holds its own copy, so the dispatch
    // test can tell that run_from_argv() puts the earlier ones back.
    SM::RunContext::argv() = {"leftover"};
    return r;
  }
  std::shared_ptr<Zembra::Output> get_formatted_output_object(const std::vector<std::string>&) override {
    return output;
  }
  void setuppath() override { ++setuppath_calls; }
  std::shared_ptr<SM::RunLock> new_lock(const std::string& name) override {
    locks.push_back(name);
    return std::make_shared<FakeLock>(&released);
  }
  std::optional<SM::UnitRecord> has_service_via_systemd(const std::string&) override { return unit; }
  std::string check_service(const SM::CheckServiceOptions&) override { return status_text; }
};

class FakeManager : public SM::ManagerInterface {
 public:
  std::vector<std::string>* calls;
  bool answer = true;
  explicit FakeManager(std::vector<std::string>* c) : calls(c) {}
  std::string class_name() const override { return "Fake"; }
  const std::string& service() const override { return name; }
  std::string name = "fake";
  bool start(SM::Base&) override { return calls->push_back("start"), answer; }
  bool stop(SM::Base&) override { return calls->push_back("stop"), answer; }
  bool reload(SM::Base&) override { return calls->push_back("reload"), answer; }
};

// A per-service class with its own defaults, a hook and a manager that
// records the calls.
class Exim : public SM::Base {
 public:
  std::vector<std::string> calls;
  bool manager_answer = true;
  std::string class_name() const override { return "Zembra::ServiceManager::Services::EXIM"; }
  // The actions record what dispatch asked for.
  bool restart(const SM::RestartOptions& o) override {
    calls.push_back(o.graceful && *o.graceful ? "restart graceful" : "restart");
    return manager_answer;
  }
  bool stop() override { return calls.push_back("stop"), manager_answer; }
  bool reload() override { return calls.push_back("reload"), manager_answer; }
  void check_sanity() override {}

 protected:
  std::string _build_pidfile() override { return "/run/exim.pid"; }
  int _build_support_reload() override { return 1; }
  std::shared_ptr<SM::ManagerInterface> _build_service_manager() override {
    auto m = std::make_shared<FakeManager>(&calls);
    m->answer = manager_answer;
    return m;
  }
};

// Its class name lies outside the Services namespace, so no service name can be taken from it.
class Outside : public SM::Base {
 public:
  std::string class_name() const override { return "Other::Thing"; }
};

// The library is a member that RunContext points at, so TearDown takes it out again before the
// fixture is destroyed.
class BaseTest : public testing::Test {
 protected:
  FakeLibrary lib;
  pid_t exim_daemon = -1;
  void SetUp() override {
    // What a start needs on a server: the panel's log directory, and for
    // the pid file of Exim a live process that it names.
    for (const char* d : {"/usr/local/zembra", "/usr/local/zembra/logs"}) ::mkdir(d, 0755);
    // pause() keeps the child alive until TearDown kills it, so the pid file names a running
    // process during the whole test.
    exim_daemon = ::fork();
    if (exim_daemon == 0) {
      ::pause();
      ::_exit(0);
    }
    std::ofstream("/run/exim.pid") << exim_daemon << "\n";
    SM::RunContext::set_restart_library(&lib);
    SM::RunContext::set_parent_pid(4242);
    SM::RunContext::argv().clear();
  }
  void TearDown() override {
    ::kill(exim_daemon, SIGKILL);
    ::waitpid(exim_daemon, nullptr, 0);
    ::unlink("/run/exim.pid");
    SM::RunContext::set_restart_library(nullptr);
    SM::RunContext::reset_parent_pid();
  }
};

}  // namespace

TEST_F(BaseTest, ConstructionFillsThreeFieldsAndTakesTheLock) {
  {
    auto srv = SM::Base::create<SM::Base>({{"service", "memcached"}, {"no_such_attribute", "x"}});
    EXPECT_EQ(srv->_pid(), ::getpid());
    EXPECT_EQ(srv->has_single_pid(), 1);
    EXPECT_EQ(srv->processowner(), "root");
    EXPECT_TRUE(srv->is_present("verbose"));
    EXPECT_TRUE(srv->is_present("lock"));
    // These are filled at first reading: suspend_time is absent here and present once it has been
    // read below.
    for (const char* a : {"pidfile", "ports", "service_name", "is_enabled", "service_manager", "suspend_time"})
      EXPECT_FALSE(srv->is_present(a)) << a;
    EXPECT_EQ(lib.setuppath_calls, 1);
    EXPECT_EQ(lib.locks, std::vector<std::string>{"memcached"});
    EXPECT_EQ(srv->suspend_time(), 600);
    EXPECT_EQ(srv->startup_timeout(), 10);
    EXPECT_EQ(srv->status_wait_timeout(), 120);
    EXPECT_TRUE(srv->is_present("suspend_time"));
  }
  EXPECT_EQ(lib.released, 1);
}

TEST_F(BaseTest, ClassNameGivesTheServiceAndOverridesCountOnlyWhenTrue) {
  auto exim = SM::Base::create<Exim>({});
  EXPECT_EQ(exim->service(), "exim");
  EXPECT_EQ(exim->pidfile(), "/run/exim.pid");
  auto outside = SM::Base::create<Outside>({});
  EXPECT_EQ(outside->service(), "");
  EXPECT_EQ(lib.locks.back(), "service");  // the placeholder name
  // An override counts by its truth, so an empty one and "0" both leave the service name in force,
  // while "y" replaces it.
  for (const char* o : {"", "0"}) {
    auto srv = SM::Base::create<SM::Base>({{"service", "x"}, {"service_override", o}});
    EXPECT_EQ(srv->service_name(), "x");
  }
  auto srv = SM::Base::create<SM::Base>({{"service", "x"}, {"service_override", "y"}});
  EXPECT_EQ(srv->service_name(), "y");
  // An empty service given to the constructor stays empty.
  auto empty = SM::Base::create<Exim>({{"service", ""}});
  EXPECT_EQ(empty->service(), "");
}

TEST_F(BaseTest, NoLockUnderInit) {
  SM::RunContext::set_parent_pid(1);
  {
    auto srv = SM::Base::create<SM::Base>({{"service", "memcached"}});
    EXPECT_EQ(srv->lock(), nullptr);
  }
  EXPECT_TRUE(lib.locks.empty());
  EXPECT_EQ(lib.released, 0);
}

TEST_F(BaseTest, ForkedChildReleasesNothing) {
  auto srv = SM::Base::create<SM::Base>({{"service", "memcached"}});
  pid_t child = ::fork();
  if (child == 0) {
    // The child has its own copy of the object and of the counter. The lock belongs to the process
    // that took it, so destroying the copy must leave it to the parent; exit status 0 reports that
    // nothing was released.
    srv.reset();
    ::_exit(lib.released == 0 ? 0 : 1);
  }
  // Without a status -1 is used, and WEXITSTATUS(-1) is 255, so that case fails the comparison
  // with 0 too.
  int st = Zembra::Test::wait_child(child, "the child of the test").value_or(-1);
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST_F(BaseTest, DispatchPicksOneActionAndRestoresTheArguments) {
  struct Case {
    std::vector<std::string> words;
    std::string action;
    std::vector<std::string> calls;
  };
  lib.status_text = "exim (pid 12) is running\n";
  // In the fourth row the fake parser sets graceful for the first word, yet the second word wins
  // and the restart is a plain one.
  const std::vector<Case> cases = {
      {{"--stop"}, "STOP", {"stop"}},
      {{}, "RESTART", {"restart"}},
      {{"--graceful"}, "RESTART", {"restart graceful"}},
      {{"--graceful", "--nograceful"}, "RESTART", {"restart"}},
      {{"--reload"}, "RELOAD", {"reload"}},
      {{"--status"}, "STATUS", {}},
      {{"--check"}, "CHECK", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    // A mark to find again: the parser overwrites the arguments, and "kept" has to be back once
    // the run ends.
    SM::RunContext::argv() = {"kept"};
    auto srv = SM::Base::create<Exim>({});
    testing::internal::CaptureStdout();
    srv->run_from_argv(c.words);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(srv->service_argv_action(), c.action);
    EXPECT_EQ(srv->calls, c.calls);
    EXPECT_EQ(SM::RunContext::argv(), std::vector<std::string>{"kept"});
    if (c.action == "STATUS") { EXPECT_EQ(out, lib.status_text); }
    if (c.action == "CHECK") { EXPECT_EQ(out, "Service check: exim is up: exim (pid 12) is running.\n"); }
  }
}

// Another caller than root is refused every action that changes the
// service, with a message and before anything is touched; the status and
// the check still answer.
TEST_F(BaseTest, AStateChangeByAnotherCallerThanRootIsRefused) {
  lib.status_text = "exim (pid 12) is running\n";
  struct Case {
    std::vector<std::string> words;
    const char* refusal;  // nullptr: answered
  };
  const std::vector<Case> cases = {
      {{"--stop"}, "Only root can stop exim: nothing was done."},
      {{}, "Only root can restart exim: nothing was done."},
      {{"--reload"}, "Only root can reload exim: nothing was done."},
      {{"--status"}, nullptr},
      {{"--check"}, nullptr},
  };
  for (const auto& c : cases) {
    // words[0] is read only when there is no refusal; the row without words has one, so the empty
    // list is not indexed.
    SCOPED_TRACE(c.refusal ? c.refusal : c.words[0]);
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    // A dropped user id cannot be taken back, so each row runs in a child of its own and reports
    // through the pipe.
    pid_t child = ::fork();
    if (child == 0) {
      ::close(pipefd[0]);
      // The group goes first, because after setuid the process no longer has the right to change
      // it. Exit status 2 tells a failed drop from a wrong answer.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      std::string said = "answered";
      auto srv = SM::Base::create<Exim>({});
      try {
        ::fflush(stdout);
        // Status and check print to stdout, which goes to /dev/null meanwhile; the flushes keep
        // buffered text on its own side of the switch.
        int saved = ::dup(1);
        ::dup2(::open("/dev/null", O_WRONLY), 1);
        srv->run_from_argv(c.words);
        ::fflush(stdout);
        ::dup2(saved, 1);
      } catch (const std::runtime_error& e) {
        said = e.what();
      }
      said += "|" + std::to_string(srv->calls.size());
      (void)!::write(pipefd[1], said.data(), said.size());
      ::_exit(0);
    }
    ::close(pipefd[1]);
    // The parent closes its write end first, as a pipe gives end-of-file only when no process
    // holds it open for writing.
    Zembra::Test::ChildOutput ran = Zembra::Test::read_and_reap(child, pipefd[0], -1, "the child that ran the words");
    const std::string& said = ran.out;
    int status = ran.wait_status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(said, std::string(c.refusal ? c.refusal : "answered") + "|0");
  }
}

// A failed stop, restart or reload each ends in its own outcome.
TEST_F(BaseTest, FailedStopRestartOrReloadRaisesItsOutcome) {
  lib.status_text = "running";
  // The parser knows no "--x", so that word falls through to the default action, a restart.
  for (auto [word, kind] : {std::pair{"--stop", "Services::StopError"},
                            {"--reload", "Services::ReloadError"},
                            {"--x", "Services::RestartError"}}) {
    auto s = SM::Base::create<Exim>({});
    s->manager_answer = false;
    try {
      s->run_from_argv({word});
      ADD_FAILURE() << word;
    } catch (const Exception& e) {
      EXPECT_EQ(e.kind(), kind);
      EXPECT_EQ(e.get("service"), "exim");
      EXPECT_TRUE(e.isa("Zembra::Exception::Services")) << word;
    }
  }
}

TEST_F(BaseTest, AttemptsForceAndVerbosity) {
  lib.status_text = "running";
  struct Case {
    std::vector<std::string> words;
    std::optional<int> attempt;
    int force;
  };
  // Attempts count from 1 on the command line and from 0 inside, so 3 becomes 2 and 0 becomes -1.
  // A value with a sign is not taken as a number and leaves the attempt unset. Both --force and
  // --forced set force, while "x--force", which merely contains the word, does not.
  const std::vector<Case> cases = {{{"--attempt=3"}, 2, 0},
                                   {{"--attempt=0"}, -1, 0},
                                   {{"--attempt=+1"}, {}, 0},
                                   {{"--force"}, {}, 1},
                                   {{"--forced"}, {}, 1},
                                   {{"x--force"}, {}, 0}};
  for (const auto& c : cases) {
    auto srv = SM::Base::create<Exim>({});
    srv->run_from_argv(c.words);
    EXPECT_EQ(srv->current_restart_attempt(), c.attempt) << c.words[0];
    EXPECT_EQ(srv->call_with_force(), c.force) << c.words[0];
    EXPECT_EQ(srv->verbose(), 0);
  }
}

TEST_F(BaseTest, StatusOfAStoppedServiceIsDownWithoutStackTrace) {
  lib.status_text = "";
  auto srv = SM::Base::create<Exim>({});
  try {
    srv->status();
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.kind(), "Services::Down");
    EXPECT_TRUE(e.isa("Zembra::Exception::Services"));
    EXPECT_EQ(e.longmess(), "");
  }
  // The exception does not cost the result of the probe: the empty text is stored, which differs
  // from nullopt.
  EXPECT_EQ(srv->service_status(), std::optional<std::string>(""));
  // A service whose status cannot be checked always counts as running.
  srv->set_can_check_service_status(0);
  EXPECT_FALSE(srv->status().empty());
}

TEST_F(BaseTest, CheckWithMessageKeepsTheLastStatus) {
  lib.status_text = "up";
  auto srv = SM::Base::create<Exim>({});
  // check_with_message() makes a probe of its own, and the text stored earlier has to survive it.
  srv->_last_status = "earlier";
  auto [result, message] = srv->check_with_message();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(message, "up");
  EXPECT_EQ(srv->_last_status, "earlier");
}

TEST_F(BaseTest, IsUpViaNeedsTheMethodWord) {
  lib.status_text = "exim (via pidfile) is running";
  auto srv = SM::Base::create<Exim>({});
  EXPECT_TRUE(srv->is_up());
  EXPECT_TRUE(srv->is_up({"pidfile"}));
  EXPECT_FALSE(srv->is_up({"systemd"}));
  // "pid" is the beginning of "pidfile" and still does not match: the whole word after "via" is
  // compared.
  EXPECT_FALSE(srv->is_up({"pid"}));
}

TEST_F(BaseTest, ManagerChoice) {
  SM::RunContext::argv() = {"systemd"};
  auto marked = SM::Base::create<SM::Base>({{"service", "exim"}});
  EXPECT_EQ(marked->service_manager().class_name(), "Zembra::ServiceManager::Manager::Initd");
  SM::RunContext::argv().clear();
  lib.unit = SM::UnitRecord{};
  auto unit = SM::Base::create<SM::Base>({{"service", "exim"}});
  SM::ManagerInterface& m = unit->service_manager();
  EXPECT_EQ(m.class_name(), "Zembra::ServiceManager::Manager::Systemd");
  // Taking the unit away changes nothing for an object that has its manager; a new object asks
  // again and gets the Initd one.
  lib.unit.reset();
  EXPECT_EQ(&unit->service_manager(), &m);  // chosen once
  auto none = SM::Base::create<SM::Base>({{"service", "exim"}});
  EXPECT_EQ(none->service_manager().class_name(), "Zembra::ServiceManager::Manager::Initd");
}

TEST_F(BaseTest, OutcomesCarryTheirParameters) {
  auto srv = SM::Base::create<SM::Base>({{"service", "exim"}, {"service_override", "exim4"},
                                         {"not_configured_reason", "no config"}});
  // Hands back the exception itself for a closer look; a call that does not throw ends in the
  // logic_error, which fails the test.
  auto kind_of = [](auto f) {
    try {
      f();
    } catch (const Exception& e) {
      return e;
    }
    throw std::logic_error("no throw");
  };
  Exception nc = kind_of([&] { srv->_generate_not_configured_exception({{"service", "exim"}}); });
  EXPECT_EQ(nc.class_name(), "Zembra::Exception::Services::NotConfigured");
  EXPECT_NE(nc.to_string_no_id().find("no config"), std::string::npos);
  Exception nr = kind_of([&] { srv->_no_roles_exception(); });
  EXPECT_EQ(nr.get("service"), "exim4");
  Exception bnf = kind_of([&] { srv->_generate_binary_not_found_exception({{"service", "exim"}}); });
  EXPECT_FALSE(bnf.get("error").empty());
  for (auto f : {&SM::Base::_generate_disabled_exception, &SM::Base::_generate_not_installed_exception,
                 &SM::Base::_generate_start_exception}) {
    Exception e = kind_of([&] { (srv.get()->*f)({{"service", "exim"}}); });
    EXPECT_TRUE(e.isa("Zembra::Exception::Services"));
    EXPECT_NE(e.to_string_no_id().find("exim"), std::string::npos);
  }
}

TEST_F(BaseTest, PartialOutputCanBeDisabled) {
  auto srv = SM::Base::create<SM::Base>({{"service", "exim"}});
  auto out = std::make_shared<RecordingOutput>();
  srv->output_obj = out;
  srv->output_partial("a");
  srv->output("b");
  // From here on partial pieces are dropped, so "c" leaves no line.
  srv->set_disable_output_partial(1);
  srv->output_partial("c");
  EXPECT_EQ(out->lines, (std::vector<std::string>{"out(partial):a", "out:b"}));
}
