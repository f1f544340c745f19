// Zembra::ProcessCheck::Running: confirms that a process found for a
// service really is the service: its command line matches a pattern, is not
// one of the ignored service commands, and it runs as the expected user.
#pragma once

#include <string>
#include <variant>

#include "data/pattern.h"
#include "proc/pid.h"

namespace Zembra::ProcessCheck {

struct RunningOptions {
  // A text (matched literally, without regard to case) or a pattern.
  std::variant<std::string, Pattern> pattern;
  std::string pid;
  std::string user;  // a user name or uid
  bool use_services_ignore = false;
};

class Running {
 public:
  // Raises missing-parameter for an empty pattern or user, invalid-parameter
  // for a bad pid, process-ended when the process does not exist and
  // user-not-found for an unknown user name.
  explicit Running(const RunningOptions& options);

  Proc::PID& pid_object() { return pid_; }
  // 1, or one of the exceptions Proc::CommandMismatch, Proc::IgnoredCommand,
  // Proc::OwnerMismatch and Proc::Ended (created without stack traces).
  int check_all();

 private:
  // In this order: the pattern is checked before the pid, the pid before
  // the user.
  Pattern pattern_;
  std::string pattern_text_;
  Proc::PID pid_;
  std::string uid_;
  bool use_services_ignore_;
};

}  // namespace Zembra::ProcessCheck
