// Recording stand-ins for the neighbours of the service actions: a restart
// library whose running check answers from a text, a manager that records
// what it is asked, an output object that records what is shown.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "output/output.h"
#include "servicemanager/base.h"
#include "servicemanager/manager_interface.h"
#include "servicemanager/neighbours.h"
#include "servicemanager/restart_library.h"
#include "servicemanager/run_context.h"

namespace Zembra::Test {

namespace SM = ::Zembra::ServiceManager;

class RecordingOutput : public ::Zembra::Output {
 public:
  std::string shown;  // partial pieces joined, complete ones end with "|"
  bool message(std::string_view, const Contents& c, const Source&, int partial, int) override {
    shown += c.text() + (partial ? "" : "|");
    return true;
  }
};

class FakeLock : public SM::RunLock {
 public:
  int release() override { return 1; }
};

class FakeLibrary : public SM::RestartLibrary {
 public:
  std::string status_text;                 // answer of check_service
  std::vector<SM::CheckServiceOptions> checks;
  std::vector<std::vector<std::string>> doomed;
  std::optional<std::string> main_pid;
  std::vector<std::string> cgroup_pids;
  std::map<std::string, std::string> text_for_pid;  // check_service by pid

  void setuppath() override {}
  std::shared_ptr<SM::RunLock> new_lock(const std::string&) override {
    return std::make_shared<FakeLock>();
  }
  std::optional<SM::UnitRecord> has_service_via_systemd(const std::string&) override {
    return std::nullopt;
  }
  // Answers given before status_text, one per question.
  std::deque<std::string> status_answers;
  std::string check_service(const SM::CheckServiceOptions& o) override {
    checks.push_back(o);
    if (!o.pid.empty() && text_for_pid.count(o.pid)) return text_for_pid[o.pid];
    if (!status_answers.empty()) {
      std::string text = status_answers.front();
      status_answers.pop_front();
      return text;
    }
    return status_text;
  }
  std::optional<std::string> get_pid_via_systemd(const std::string&) override { return main_pid; }
  std::vector<std::string> get_pids_via_systemd(const std::string&) override {
    return cgroup_pids;
  }
  int doomedprocess(const std::vector<std::string>& rules, bool) override {
    doomed.push_back(rules);
    return rules.empty() ? 0 : 1;
  }
  // Answers of get_unit_state_via_systemd: the queued ones in turn, then
  // unit_state.
  std::deque<SM::UnitRecord> unit_states;
  SM::UnitRecord unit_state = {{"LoadState", "loaded"}, {"ActiveState", "inactive"}, {"SubState", "dead"}};
  int unit_state_queries = 0;
  SM::UnitRecord get_unit_state_via_systemd(const std::string&) override {
    ++unit_state_queries;
    if (unit_states.empty()) return unit_state;
    SM::UnitRecord r = unit_states.front();
    unit_states.pop_front();
    return r;
  }
};

class FakeManager : public SM::ManagerInterface {
 public:
  std::vector<std::string>* calls;
  bool start_answer = true, stop_answer = true, reload_answer = true;
  bool by_systemd = false;
  bool own_restart = false;
  std::optional<SM::UnitRecord> record;
  explicit FakeManager(std::vector<std::string>* c) : calls(c) {}
  std::string class_name() const override { return "Fake"; }
  const std::string& service() const override { return name; }
  bool this_process_was_executed_by_systemd() const override { return by_systemd; }
  bool start(SM::Base&) override { return calls->push_back("start"), start_answer; }
  bool stop(SM::Base&) override { return calls->push_back("stop"), stop_answer; }
  bool reload(SM::Base&) override { return calls->push_back("reload"), reload_answer; }
  bool offers_restart() const override { return own_restart; }
  bool restart(SM::Base&) override { return calls->push_back("manager-restart"), true; }
  std::string cannot_start_answer;  // why a start cannot succeed, "" when it can
  std::string cannot_start(SM::Base&) override { return cannot_start_answer; }
  bool offers_restart_attempt() const override { return true; }
  void restart_attempt(SM::Base&, int attempt) override {
    calls->push_back("manager-attempt:" + std::to_string(attempt));
  }
  const SM::UnitRecord* service_via_systemd() const override {
    return record ? &*record : nullptr;
  }
  // What it sees beyond the running check, whether it sees anything, and
  // whether its starts get the settle check.
  std::string extra_text;
  bool can_see = true;
  bool settle = false;
  bool can_see_running(SM::Base&) override { return can_see; }
  std::string extra_status_text(SM::Base&) override { return extra_text; }
  bool start_needs_settle() const override { return settle; }
  // Its down-test: nullopt when it knows no more than the status text.
  std::optional<bool> down_answer;
  std::optional<bool> is_down(SM::Base&) override { return down_answer; }
  std::string name = "fake";
};

}  // namespace Zembra::Test
