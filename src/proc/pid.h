// Zembra::Proc::PID: a live-process handle.  A pid bound at construction to
// the process's start time (stat field 22, clock ticks after boot), so that
// once the pid is reused by another process the handle answers "not
// running" and its accessors raise the process-ended exception instead of
// describing the newcomer.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Zembra::Proc {

class PID {
 public:
  // Fails with the invalid-parameter exception for a pid that is empty, 0
  // or not all digits, and with the process-ended exception when there is
  // no such process.
  explicit PID(std::string_view pid);
  explicit PID(pid_t pid);

  const std::string& pid() const { return pid_; }
  pid_t pid_number() const;
  // The identity taken at construction.
  unsigned long long start_time() const { return start_time_; }
  // 1 while the pid still names the process that was found.  Never fails.
  bool is_running() const;
  // Owner uid (read once).
  uid_t uid();
  // The state letter, read on every call.
  char state() const;
  // The command-line words (read once); a new list on every call.
  std::vector<std::string> cmdline();
  // Seconds since the process started.
  double elapsed_time() const;

 private:
  std::string _proc_pid_path() const;
  std::optional<unsigned long long> _fetch_start_time() const;
  [[noreturn]] void _ended_die() const;
  // Raises process-ended unless the pid still names our process.
  void _check_same() const;

  std::string pid_;
  unsigned long long start_time_ = 0;
  std::optional<uid_t> uid_;
  std::optional<std::vector<std::string>> cmdline_;
};

}  // namespace Zembra::Proc
