// The restart, start, stop, reload and sanity checks of the service object,
// with a manager and a running check that record what they are asked.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <thread>

#include "errors/exception.h"
#include "servicemanager/action_fakes.h"

namespace {

namespace SM = Zembra::ServiceManager;
namespace N = Zembra::ServiceManager::Neighbours;
using Zembra::Exception;
using Zembra::Test::FakeLibrary;
using Zembra::Test::FakeManager;
using Zembra::Test::RecordingOutput;

// The actions under test come from SM::Base; the hooks here record and answer as a test sets them.
// The manager gets a pointer to calls, so its entries and those of the class hooks form one list
// in the order they happened.
class Svc : public SM::Base {
 public:
  std::vector<std::string> calls;
  std::shared_ptr<FakeManager> manager = std::make_shared<FakeManager>(&calls);
  std::optional<bool> restart_check_answer;
  bool graceful_offered = false;
  bool graceful_answer = true;
  // stop_check() leaves no trace in calls, so it is counted here. A refused or graceful restart
  // asks twice, a full stop and start three times: the count shows how far a restart got.
  int stop_checks = 0;

  std::string class_name() const override { return "Zembra::ServiceManager::Services::Websvc"; }
  std::optional<bool> stop_check() override {
    ++stop_checks;
    return true;
  }
  std::optional<bool> restart_check() override { return restart_check_answer; }
  bool offers_restart_gracefully() const override { return graceful_offered; }
  std::optional<bool> restart_gracefully() override {
    calls.push_back("graceful");
    return graceful_answer;
  }
  std::optional<bool> restart_attempt(int attempt) override {
    calls.push_back("class-attempt:" + std::to_string(attempt));
    return true;
  }
  void check_sanity() override {
    calls.push_back("sanity");
    SM::Base::check_sanity();
  }

 protected:
  // The base class asks for its manager at first use and not at construction, so a test may still
  // put another object into manager between make() and the first action.
  std::shared_ptr<SM::ManagerInterface> _build_service_manager() override { return manager; }
};

// A manager whose start makes the running check answer as running.
class Starting : public FakeManager {
 public:
  FakeLibrary* lib;
  Starting(std::vector<std::string>* c, FakeLibrary* l) : FakeManager(c), lib(l) {}
  // The status text changes whatever start_answer says, so a start that is told to fail does so on
  // the manager's answer and not for want of a status.
  bool start(SM::Base& b) override {
    lib->status_text = "up\n";
    return FakeManager::start(b);
  }
};

// The tests work on process-wide state: the restart library and parent pid in RunContext, the
// function hooks in Neighbours. SetUp points them at members of this fixture, and TearDown has to
// undo that, because the fixture is destroyed after its test.
class ActionsTest : public ::testing::Test {
 protected:
  FakeLibrary lib;
  std::shared_ptr<RecordingOutput> out = std::make_shared<RecordingOutput>();
  std::vector<std::vector<int>> port_kills;
  std::vector<std::string> suspended;
  int allowed = 1;

  void SetUp() override {
    // mkdir makes one level at a time, so the parent comes first. An error is ignored, as the
    // directories may exist already.
    for (const char* d : {"/usr/local/zembra", "/usr/local/zembra/logs"}) ::mkdir(d, 0755);
    SM::RunContext::set_restart_library(&lib);
    SM::RunContext::set_parent_pid(4242);
    SM::RunContext::argv().clear();
    N::kill_apps_on_ports = [this](const std::vector<int>& p, bool,
                                   const std::vector<std::string>&) { port_kills.push_back(p); };
    N::suspend_service = [this](const std::string& s, int delay) {
      suspended.push_back(s + ":" + std::to_string(delay));
      return true;
    };
    N::is_service_allowed = [this](const std::string&) { return allowed; };
    N::unset_rlimits = [] {};
    N::ionice_reset = [] { return true; };
    ::unsetenv("ZEMBRA_BASE_INSTALL");
  }
  void TearDown() override {
    N::kill_apps_on_ports = N::default_kill_apps_on_ports;
    N::suspend_service = N::default_suspend_service;
    N::is_service_allowed = N::default_is_service_allowed;
    N::unset_rlimits = N::default_unset_rlimits;
    N::ionice_reset = N::default_ionice_reset;
    SM::RunContext::set_restart_library(nullptr);
    SM::RunContext::reset_parent_pid();
  }
  std::unique_ptr<Svc> make(SM::Options options = {}, int verbose = 1) {
    // emplace keeps an entry that the caller already gave, so these two are defaults and a test's
    // own options win.
    options.emplace("service", "websvc");
    options.emplace("is_enabled", "1");  // websvc is not installed here
    auto s = SM::Base::create<Svc>(options);
    s->output_obj = out;
    s->set_verbose(verbose);
    return s;
  }
};

int count(const std::vector<std::string>& v, const std::string& what) {
  return static_cast<int>(std::count(v.begin(), v.end(), what));
}

TEST_F(ActionsTest, RestartOfARunningServiceStopsAndStarts) {
  lib.status_text = "websvc: up [systemd] OK\n";
  auto s = make();
  EXPECT_TRUE(s->restart());
  EXPECT_EQ(s->calls, (std::vector<std::string>{"stop", "start"}));
  // Two of the three come before the stop, as a restart refused by its restart check already shows
  // 2; the third comes with the stop.
  EXPECT_EQ(s->stop_checks, 3);
  EXPECT_EQ(s->service_status(), lib.status_text);
  EXPECT_EQ(suspended, std::vector<std::string>{"websvc:600"});
  // RecordingOutput puts "|" after each complete message, so the pair at the end means that a
  // complete message without text followed the one ending in "done".
  EXPECT_EQ(out->shown, "Restarting websvc.. waiting for websvc. done||");
}

// A running service that its manager cannot start again is not stopped.
TEST_F(ActionsTest, RestartLeavesRunningWhatCannotBeStartedAgain) {
  lib.status_text = "websvc: up [systemd] OK\n";
  auto s = make();
  s->manager->cannot_start_answer = "its unit is masked";
  EXPECT_FALSE(s->restart());
  EXPECT_TRUE(s->calls.empty());
  EXPECT_TRUE(suspended.empty());
  EXPECT_EQ(out->shown, "websvc cannot be started again (its unit is masked): it is left running.|");
  // A stopped one is simply started, and the start decides.
  lib.status_text = "";
  // With nothing running there is nothing to protect, so the reason given by cannot_start does not
  // hold the start back. The failed start then raises, where the running service got a plain
  // false.
  auto stopped = make();
  stopped->manager->cannot_start_answer = "its unit is masked";
  stopped->manager->start_answer = false;
  EXPECT_THROW(stopped->restart(), Exception);
  EXPECT_EQ(count(stopped->calls, "start"), 1);
}

TEST_F(ActionsTest, StatusWaitEndsAtTheServicesOwnTimeLimit) {
  lib.status_text = "";
  auto s = make({{"status_wait_timeout", "1"}}, 0);
  timespec a{}, b{};
  ::clock_gettime(CLOCK_MONOTONIC, &a);
  EXPECT_EQ(s->wait_for_service_status(0), std::optional<std::string>(""));
  ::clock_gettime(CLOCK_MONOTONIC, &b);
  // The nanosecond part may be negative and the sum still holds: from 10 s 900000000 ns to 12 s 0
  // ns gives 2 - 0.9 = 1.1.
  double took = double(b.tv_sec - a.tv_sec) + double(b.tv_nsec - a.tv_nsec) / 1e9;
  EXPECT_GE(took, 1.0);
  // This leaves room for a slow machine yet lies far below the default limit of 120 seconds, so a
  // wait that ignored the option would fail here.
  EXPECT_LT(took, 5.0);
  EXPECT_GT(lib.checks.size(), 1u) << "asked again and again until the time was up";
}

TEST_F(ActionsTest, RestartCheckRefusesBeforeAnythingStops) {
  lib.status_text = "up\n";
  auto s = make();
  s->restart_check_answer = false;
  EXPECT_FALSE(s->restart());
  EXPECT_TRUE(s->calls.empty());
  EXPECT_EQ(s->stop_checks, 2);
}

TEST_F(ActionsTest, GracefulPathAndItsFallBack) {
  lib.status_text = "up\n";
  auto s = make();
  // The offer is enough to take the graceful way unless the restart options say false, and a
  // success there replaces both the stop and the start.
  s->graceful_offered = true;
  EXPECT_TRUE(s->restart());
  EXPECT_EQ(s->calls, std::vector<std::string>{"graceful"});
  EXPECT_EQ(s->stop_checks, 2);

  auto not_graceful = make();
  not_graceful->graceful_offered = true;
  EXPECT_TRUE(not_graceful->restart({.graceful = false}));
  EXPECT_EQ(not_graceful->calls, (std::vector<std::string>{"stop", "start"}));

  out->shown.clear();
  auto failing = make();
  failing->graceful_offered = true;
  failing->graceful_answer = false;
  EXPECT_TRUE(failing->restart());
  EXPECT_EQ(failing->calls, (std::vector<std::string>{"graceful", "stop", "start"}));
  // rfind with start position 0 can match only at the very beginning, so this is a prefix test and
  // the rest of the text stays unchecked.
  EXPECT_EQ(out->shown.rfind("Restarting websvc gracefully failed||Restarting websvc", 0), 0u)
      << out->shown;
}

TEST_F(ActionsTest, ManagerRestartOnlyWithRestartArguments) {
  lib.status_text = "up\n";
  auto s = make();
  // The manager's own restart needs two things, its offer and the service's restart_args. With the
  // offer alone it is not used; with both, one manager call takes the place of the stop and the
  // start.
  s->manager->own_restart = true;
  EXPECT_TRUE(s->restart());
  EXPECT_EQ(count(s->calls, "manager-restart"), 0);
  auto with_args = make({{"restart_args", "-k graceful"}});
  with_args->manager->own_restart = true;
  EXPECT_TRUE(with_args->restart());
  EXPECT_EQ(with_args->calls, std::vector<std::string>{"manager-restart"});
}

TEST_F(ActionsTest, RunningButDisabledOrRefusedIsStoppedAndRaised) {
  lib.status_text = "up\n";
  auto disabled = make();
  // A running service that may not run is brought down first and the exception follows, so the
  // caller learns the reason when the service has already been stopped.
  disabled->set_is_enabled(0);
  try {
    disabled->restart();
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.kind(), "Services::Disabled");
  }
  EXPECT_EQ(disabled->calls, std::vector<std::string>{"stop"});
  EXPECT_EQ(disabled->service_argv_action(), SM::kActionStop);
  // The stand-alone stop: its closing word is shown.
  EXPECT_NE(out->shown.find("Stopping websvc. done"), std::string::npos) << out->shown;

  allowed = 0;
  auto refused = make();
  try {
    refused->restart();
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.kind(), "Services::NotAllowed");
  }
  EXPECT_EQ(refused->calls, std::vector<std::string>{"stop"});

  // A failed refusal stop ends the restart with a false result.
  auto stuck = make();
  stuck->manager->stop_answer = false;
  EXPECT_FALSE(stuck->restart());
}

TEST_F(ActionsTest, StoppedServiceIsStartedAfterOneSanityCheck) {
  auto s = make();
  lib.status_text = "";
  // Down at the probe; the manager's start makes it answer as running.
  s->manager = std::make_shared<Starting>(&s->calls, &lib);
  s->set_service_argv_action(SM::kActionRestart);
  EXPECT_TRUE(s->restart());
  // start() called on its own runs the sanity checks too, so the single entry shows that they are
  // not repeated once the restart has run them.
  EXPECT_EQ(s->calls, (std::vector<std::string>{"sanity", "start"}));
  EXPECT_EQ(s->service_argv_action(), SM::kActionStart);
}

TEST_F(ActionsTest, StoppedAndDisabledIsRefusedBySanity) {
  lib.status_text = "";
  auto s = make();
  s->set_is_enabled(0);
  s->set_service_argv_action(SM::kActionRestart);
  try {
    s->restart();
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.kind(), "Services::Disabled");
  }
  EXPECT_EQ(s->calls, std::vector<std::string>{"sanity"});
  EXPECT_EQ(s->service_argv_action(), SM::kActionRestart);
}

TEST_F(ActionsTest, StartTriesPortKillsAndHooks) {
  // Attempts count from 0. Those from 1 on are led in by the manager's hook and then the class's
  // hook, and the ports are cleared at attempt 1 alone. With ports and restart_attempts 3 that
  // gives attempts 0, 1 and 2: three starts, two pairs of hooks, one port clean-up. Without ports
  // the first failure is final. A given current_restart_attempt makes a single try: 0 is the bare
  // start, 1 adds the hooks and the clean-up.
  struct Case {
    SM::Options options;
    std::vector<std::string> calls;
    size_t port_kills;
  } cases[] = {
      {{}, {"start"}, 0},
      {{{"ports", "8080"}}, {"start", "manager-attempt:1", "class-attempt:1", "start"}, 1},
      {{{"ports", "8080"}, {"restart_attempts", "3"}},
       {"start", "manager-attempt:1", "class-attempt:1", "start", "manager-attempt:2",
        "class-attempt:2", "start"},
       1},
      {{{"ports", "8080"}, {"current_restart_attempt", "0"}}, {"start"}, 0},
      {{{"ports", "8080"}, {"current_restart_attempt", "1"}},
       {"manager-attempt:1", "class-attempt:1", "start"},
       1},
  };
  lib.status_text = "up\n";
  for (auto& c : cases) {
    port_kills.clear();
    auto s = make(c.options, 0);
    s->manager->start_answer = false;
    try {
      s->start();
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_EQ(e.kind(), "Services::StartError");
      EXPECT_EQ(e.get("service"), "websvc");
    }
    // Outside a restart the start runs the sanity checks first.
    c.calls.insert(c.calls.begin(), "sanity");
    EXPECT_EQ(s->calls, c.calls);
    EXPECT_EQ(port_kills.size(), c.port_kills);
  }
}

TEST_F(ActionsTest, StalePidFileIsRemovedALiveOneKept) {
  lib.status_text = "up\n";
  const std::string pidfile = "/run/websvc-test.pid";
  // A child that has exited and been waited for leaves a pid that names no process. The wait
  // matters, as an unreaped child still holds its pid.
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  std::ofstream(pidfile) << dead << "\n";
  auto s = make({{"pidfile", pidfile}}, 0);
  // The fake manager touches no pid file, so whether the file is there afterwards is the doing of
  // the service object alone.
  s->manager->start_answer = false;
  EXPECT_THROW(s->start(), Exception);
  EXPECT_NE(::access(pidfile.c_str(), F_OK), 0) << "stale pid file left in place";

  pid_t live = ::fork();
  if (live == 0) {
    ::pause();
    ::_exit(0);
  }
  std::ofstream(pidfile) << live << "\n";
  auto t = make({{"pidfile", pidfile}}, 0);
  EXPECT_TRUE(t->start());
  EXPECT_EQ(::access(pidfile.c_str(), F_OK), 0);
  ::kill(live, SIGKILL);
  ::waitpid(live, nullptr, 0);
  ::unlink(pidfile.c_str());
}

TEST_F(ActionsTest, UncheckableStatusAndFreshInstall) {
  lib.status_text = "";
  // When the status cannot be checked, "1" serves as the running text and the library is not
  // asked, so start() succeeds although the status text is empty.
  auto s = make({{"can_check_service_status", "0"}}, 0);
  EXPECT_EQ(s->wait_for_service_status(0), "1");
  EXPECT_TRUE(s->start());
  EXPECT_TRUE(lib.checks.empty());

  ::setenv("ZEMBRA_BASE_INSTALL", "1", 1);
  // During a base install a service marked this way leaves by an ExitRequest with status 0. The
  // sanity checks have run by then, but the manager has not been asked to start.
  auto blocked = make({{"block_fresh_install", "1"}}, 0);
  try {
    blocked->start();
    ADD_FAILURE() << "no exit";
  } catch (const Zembra::ExitRequest& e) {
    EXPECT_EQ(e.status, 0);
  }
  EXPECT_EQ(blocked->calls, std::vector<std::string>{"sanity"});
  auto forced = make({{"block_fresh_install", "1"}, {"call_with_force", "1"}}, 0);
  lib.status_text = "up\n";
  EXPECT_TRUE(forced->start());
  ::unsetenv("ZEMBRA_BASE_INSTALL");
}

// The stop's not-running shortcut is taken only when nothing sees the
// service running: not the running check, not what the manager sees beyond
// it, and not for a service that nothing can see at all; nor in a run that
// systemd started.
TEST_F(ActionsTest, StopOfAServiceThatLooksStopped) {
  // The first row is the shortcut itself; each later row changes one condition against it and
  // thereby sends the stop to the manager.
  struct Case {
    const char* state;
    std::string extra_text;  // what the manager sees beyond the status text
    bool can_see;
    bool by_systemd;
    bool stopped_by_manager;
  };
  const std::vector<Case> cases = {
      {"nothing sees it running", "", true, false, false},
      {"the manager sees its processes", "websvc: processes 77 [rules] OK\n", true, false, true},
      {"nothing can see it", "", false, false, true},
      {"started by systemd", "", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    lib.status_text = "";
    suspended.clear();
    out->shown.clear();
    auto s = make();
    s->manager->extra_text = c.extra_text;
    s->manager->can_see = c.can_see;
    s->manager->by_systemd = c.by_systemd;
    EXPECT_TRUE(s->stop());
    EXPECT_EQ(s->calls, c.stopped_by_manager ? std::vector<std::string>{"stop"} : std::vector<std::string>{});
    EXPECT_EQ(suspended.size(), c.stopped_by_manager ? 1u : 0u);
    if (!c.stopped_by_manager) {
      EXPECT_EQ(out->shown, "websvc is not running.||");
    }
  }
}

// After a start through a manager that asks for it, and after a graceful
// restart, the process seen first must still run about two seconds later:
// a daemon that comes up and dies at once has not been started.
TEST_F(ActionsTest, StartsAndGracefulRestartsSettle) {
  struct Case {
    const char* state;
    bool settle;                      // the manager asks for the settle check
    // One text per question. {"up\n", ""} is up at the first look and down a second later;
    // {"up\n", "up\n", ""} passes two looks and fails the third. In the last row the manager asks
    // for no settling, so the start is done after the first look and the empty text is not
    // reached.
    std::deque<std::string> answers;  // status texts in turn, then "up"
    bool started;
  };
  const std::vector<Case> cases = {
      {"up at every look", true, {}, true},
      {"down a second later", true, {"up\n", ""}, false},
      {"down two seconds later", true, {"up\n", "up\n", ""}, false},
      {"a manager that settles its own starts", false, {"up\n", ""}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    lib.status_text = "up\n";
    lib.status_answers = c.answers;
    auto s = make({}, 0);
    s->manager->settle = c.settle;
    if (c.started) {
      EXPECT_TRUE(s->start());
    } else {
      EXPECT_THROW(s->start(), Exception);
    }
  }
  // The pid-file process seen first has ended, though a status still shows.
  std::string pidfile = "/run/websvc-settle.pid";
  pid_t brief = ::fork();
  if (brief == 0) {
    ::usleep(500000);
    ::_exit(0);
  }
  std::ofstream(pidfile) << brief << "\n";
  lib.status_answers.clear();
  auto s = make({{"pidfile", pidfile}}, 0);
  s->manager->settle = true;
  // An ended child keeps its pid until it is waited for and could pass for alive. The wait blocks,
  // so it runs in a thread beside start().
  std::thread reaper([brief] { ::waitpid(brief, nullptr, 0); });
  EXPECT_THROW(s->start(), Exception);
  reaper.join();
  ::unlink(pidfile.c_str());
  // A graceful restart whose daemon is gone a second later falls back to
  // the stop and the start.
  lib.status_answers = {"up\n", "up\n", ""};
  // The queued texts go in turn to the restart's own probe, to the look right after the graceful
  // restart and to the look a second later. After that status_text answers "up", which lets the
  // ordinary start succeed.
  auto graceful = make({}, 0);
  graceful->graceful_offered = true;
  EXPECT_TRUE(graceful->restart());
  EXPECT_EQ(graceful->calls, (std::vector<std::string>{"graceful", "stop", "start"}));
}

// A restart whose stop failed leaves a service that is seen running as it
// is: a second start could give two daemons, and the restart did not
// happen.  A service that nothing can see may have failed its stop because
// nothing ran: it is started, and the start answers.  A service that shows
// no process but is not down (what an earlier stop left of it runs on) is
// stopped before its start, and not started when that stop fails.
TEST_F(ActionsTest, ARestartWhoseStopFailsStartsNothing) {
  struct Case {
    const char* state;
    const char* status;  // the running check's answer before the restart
    bool can_see, stop_ok, start_ok;
    // The manager's own down-test. It counts for more than an empty status text: false keeps a
    // service that shows no process from being taken as down.
    std::optional<bool> down;
    std::optional<bool> restarted;  // nullopt: the start-failure exception
    std::vector<std::string> calls;
    const char* after_stop = nullptr;  // the running check's answer once the stop has run (else unchanged)
  };
  // A manager whose stop leaves the running check with another answer.
  class Stopping : public Starting {
   public:
    const char* after_stop = nullptr;
    using Starting::Starting;
    // The text changes before the answer is given, so a stop can report failure and the service
    // still be seen down afterwards.
    bool stop(SM::Base& b) override {
      if (after_stop) lib->status_text = after_stop;
      return Starting::stop(b);
    }
  };
  // In the second and third rows the stop fails and leaves an empty status text, and the down-test
  // decides: true lets the start go ahead, false ends the restart with false. "sanity" appears
  // where the service was found not running; one seen running, or one that nothing can see, goes
  // straight to its stop.
  const std::vector<Case> cases = {
      {"seen running, the stop fails", "up\n", true, false, true, std::nullopt, false, {"stop"}},
      {"seen running, the stop fails, seen down afterwards", "up\n", true, false, true, true, true,
       {"stop", "start"}, ""},
      {"seen running, the stop fails, seen down afterwards but not down", "up\n", true, false, true, false, false,
       {"stop"}, ""},
      {"seen by nothing, the stop fails, the start succeeds", "", false, false, true, std::nullopt, true,
       {"stop", "start"}},
      {"seen by nothing, the stop fails, so does the start", "", false, false, false, std::nullopt, std::nullopt,
       {"stop", "start"}},
      {"no process but not down, the stop fails", "", true, false, true, false, false, {"sanity", "stop"}},
      {"no process but not down, the stop succeeds", "", true, true, true, false, true,
       {"sanity", "stop", "start"}},
      {"no process and down", "", true, true, true, true, true, {"sanity", "start"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    lib.status_text = c.status;
    auto s = make({}, 0);
    auto manager = std::make_shared<Stopping>(&s->calls, &lib);
    manager->after_stop = c.after_stop;
    manager->can_see = c.can_see;
    manager->stop_answer = c.stop_ok;
    manager->start_answer = c.start_ok;
    manager->down_answer = c.down;
    s->manager = manager;
    if (c.restarted) {
      EXPECT_EQ(s->restart(), *c.restarted);
    } else {
      EXPECT_THROW(s->restart(), Exception);
    }
    EXPECT_EQ(s->calls, c.calls);
  }
}

TEST_F(ActionsTest, OrphansAreKilledOnlyForADeadUnit) {
  lib.status_text = "up\n";
  auto s = make({{"doomed_rules", "websvcd"}}, 0);
  // The unit record decides: with SubState "running" the rules are not passed on at all, with
  // "dead" they reach doomedprocess once, as a list of words.
  s->manager->record = SM::UnitRecord{{"SubState", "running"}};
  s->stop();
  EXPECT_TRUE(lib.doomed.empty());
  auto dead = make({{"doomed_rules", "websvcd"}}, 0);
  dead->manager->record = SM::UnitRecord{{"SubState", "dead"}};
  dead->stop();
  EXPECT_EQ(lib.doomed, std::vector<std::vector<std::string>>{{"websvcd"}});
}

TEST_F(ActionsTest, Reload) {
  struct Case {
    int enabled;
    const char* support;
    const char* status;
    std::vector<std::string> calls;
    const char* nothing_done;  // the line the command shows instead of its success line
  } cases[] = {
      {1, "0", "up\n", {}, ""},
      {1, "1", "", {}, "websvc is not running: nothing was reloaded."},
      {1, "1", "up\n", {"reload"}, ""},
  };
  for (const auto& c : cases) {
    lib.status_text = c.status;
    // Reload support is asked for when reload() needs it and not in create(), so setting it on the
    // finished object is early enough.
    struct Reloading : Svc {
      std::string support;
      int _build_support_reload() override { return support == "1"; }
    };
    auto s = SM::Base::create<Reloading>({{"service", "websvc"}});
    s->support = c.support;
    s->output_obj = out;
    s->set_is_enabled(c.enabled);
    EXPECT_TRUE(s->reload());
    // Reduced to the last call, because a sanity check may stand before the reload in calls. The
    // size test guards back() on an empty list.
    EXPECT_EQ(s->calls.size() && s->calls.back() == "reload" ? std::vector<std::string>{"reload"}
                                                              : std::vector<std::string>{},
              c.calls)
        << c.support << c.status;
    // A stopped service gives true as well, and this text tells it from a reload that took place.
    // Missing reload support is passed over without a text.
    EXPECT_EQ(s->nothing_done_message, c.nothing_done) << c.support << c.status;
  }
  auto disabled = make();
  disabled->set_is_enabled(0);
  try {
    disabled->reload();
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.kind(), "Services::Disabled");
  }
}

TEST_F(ActionsTest, SanityChecks) {
  // TearDown does not reset this hook, so the last line of the test does.
  N::get_package_version = [](const std::string& p) -> std::optional<std::string> {
    if (p == "missing") return std::nullopt;
    return "1.0";
  };
  // Turns the outcome into one string: empty for a pass, the kind for a failure, with ":" and the
  // error text added where the exception carries one.
  auto kind_of = [&](SM::Options o) -> std::string {
    auto s = make(std::move(o), 0);
    try {
      s->check_sanity();
      return "";
    } catch (const Exception& e) {
      return e.kind() + (e.has("error") ? ":" + e.get("error") : "");
    }
  };
  EXPECT_EQ(kind_of({{"service_binary", "/bin/true"}, {"service_package", "missing"}}), "");
  // The package list is split at spaces, and one missing package is enough to fail.
  EXPECT_EQ(kind_of({{"service_binary", ""}, {"service_package", "present missing"}}),
            "Services::NotInstalled");
  EXPECT_EQ(kind_of({{"service_binary", "/nonexistent/websvcd"}, {"service_package", "present"}}),
            "Services::BinaryNotFound:No such file or directory");
  // Mode 0644 has no execute bit. Root passes most permission tests but not this one, as execution
  // needs the bit set for someone.
  std::ofstream("/tmp/websvcd-not-executable") << "#!/bin/sh\n";
  ::chmod("/tmp/websvcd-not-executable", 0644);
  EXPECT_EQ(kind_of({{"service_binary", "/tmp/websvcd-not-executable"}}),
            "Services::BinaryNotFound:Permission denied");
  EXPECT_EQ(kind_of({{"is_configured", "0"}, {"not_configured_reason", "no zones"}}),
            "Services::NotConfigured");
  allowed = 0;
  EXPECT_EQ(kind_of({}), "Services::NotAllowed");
  N::get_package_version = N::default_get_package_version;
}

TEST_F(ActionsTest, DisabledPassesSanityWhenStatusCannotBeChecked) {
  // Being disabled counts against a service only if its status can be checked: the two objects
  // differ in that option alone.
  auto s = make({{"can_check_service_status", "0"}, {"service_binary", ""}}, 0);
  s->set_is_enabled(0);
  EXPECT_NO_THROW(s->check_sanity());
  auto t = make({{"service_binary", ""}}, 0);
  t->set_is_enabled(0);
  EXPECT_THROW(t->check_sanity(), Exception);
}

TEST_F(ActionsTest, RoleTestRunsOncePerObjectWhenItPasses) {
  int asked = 0;
  // The comma counts the call and then answers 1. The object remembers the pass, so the second
  // check_sanity() leaves the count at 1.
  N::is_service_allowed = [&](const std::string&) { return ++asked, 1; };
  auto s = make({{"service_binary", ""}}, 0);
  s->check_sanity();
  s->check_sanity();
  EXPECT_EQ(asked, 1);
}

}  // namespace
