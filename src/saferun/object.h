// Zembra::SafeRun::Object: runs one program to completion and is the run
// record of that run.
//
// The program is started from an argument list, never through a shell:
// with posix_spawn, or, when `before_exec` code must run in the child, by
// fork and exec.  Standard input can be nothing (the null device), a text,
// a descriptor, a stream or code that writes the input; standard output and
// standard error are captured (separately, or merged when both options name
// the same target), passed on to a sink, or given to the child as a
// descriptor.  Input is written while the output is read, so a child that
// writes before it has read all of its input never blocks against us.
//
// The overall time-out is a deadline on the monotonic clock from the start
// of reading the child's output: reading, passing output on and waiting for
// the child's end all count against it.  The read time-out limits each wait
// for output.  When neither output stream is read here (both go to the
// caller's descriptors), no time-out applies and the child is waited for
// without limit.
// A run that a time-out can stop (its output is read, and a time-out is
// set) puts its child in a process group of its own; a time-out ends the
// whole group with TERM, then KILL after SAFEKILL_TIMEOUT, and reaps the
// child: no process of the run outlives it.  A timed-out run is never a
// success: when the child had exited 0 itself (something it started held
// the output open), the status is that of the signal that ended the run.
// A captured stream keeps at most MAX_CAPTURED_BYTES; what comes after is
// read and dropped (the time-outs still hold), and the run warns how much.
// While the child runs it is listed in InFlight, so that a process ended
// by a signal can end the run (with its group) first.
// A program that fails, ends by a signal or times out is no exception: the
// record tells it (die_if_error / new_or_die throw).
//
// Children get default signal dispositions (SIGHUP and SIGPIPE keep the
// caller's, as a started program inherits them), an empty signal mask, no
// descriptors beyond 0, 1 and 2, and unless keep_env a clean environment:
// the safe variables of Zembra::Env, HOME and USER of the effective user
// (or the options), TMP and TEMP below the home directory.
#pragma once

#include <sys/types.h>

#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "saferun/child_error_stringifier.h"
#include "saferun/read_multiple_fh.h"
#include "saferun/sink.h"

namespace Zembra::SafeRun {

// Code that writes the child's input into the descriptor it is given; it
// runs before any output is read.
struct InputCode {
  std::function<void(int fd)> write = {};
};
using Input = std::variant<std::monostate, std::string, const std::string*, Descriptor,
                           std::istream*, InputCode>;
// monostate: captured into the record.
using Output = std::variant<std::monostate, Descriptor, Sink*>;

struct Options {
  std::string program = {};
  std::vector<std::string> args = {};
  Input stdin_ = {};
  Output stdout_ = {};
  Output stderr_ = {};
  std::optional<double> timeout = {};       // unset: DEFAULT_TIMEOUT; 0: none
  std::optional<double> read_timeout = {};  // unset: DEFAULT_READ_TIMEOUT; 0: none
  bool keep_env = false;
  std::optional<std::string> user = {};     // unset: the effective user's name
  std::optional<std::string> homedir = {};  // unset: the effective user's home
  std::function<void()> before_exec = {};   // runs in the child; forces fork and exec
  std::function<void(std::optional<pid_t>)> after_fork = {};  // parent, right after the start
  // Variables set in the child after its environment was cleaned (before
  // HOME, USER, TMP and TEMP are filled in).  Works on both start paths.
  std::vector<std::pair<std::string, std::string>> extra_env = {};
};

// The end of a stopped run: the child's wait status and the last signal
// sent to it.
struct KillResult {
  int status = 0;
  int signal = 0;
};

class Object : public ChildErrorStringifier {
 public:
  static constexpr size_t CHUNK_SIZE = 131072;
  static constexpr double DEFAULT_TIMEOUT = 3600;
  static constexpr double DEFAULT_READ_TIMEOUT = 0;
  // Seconds between TERM and KILL when a child must be stopped.
  static inline double SAFEKILL_TIMEOUT = 1;
  // The null device: the empty input and the discard target.
  static constexpr const char* NULL_DEVICE = "/dev/null";
  // Characters that make a program name suspicious when it does not exist.
  static constexpr const char* SPECIAL_CHARACTERS = " \t\n\r;&|<>()$`\\\"'*?[]{}!~#";
  // At most this many bytes of each captured stream are kept; the rest is
  // read and dropped, and the run says so (output_cut()).
  static constexpr size_t MAX_CAPTURED_BYTES = size_t(4) << 20;
  // Appended to the home directory for TMP and TEMP.
  static constexpr const char* TMP_SUFFIX = "/tmp";

  explicit Object(Options options);
  // Runs, then throws the record's exception when the run failed.
  static Object new_or_die(Options options);

  // The captured texts; throw when the stream was not captured.
  const std::string& stdout() const;
  const std::string& stderr() const;
  const std::string* stdout_r() const;
  const std::string* stderr_r() const;
  std::optional<pid_t> child_pid() const { return _child_pid; }
  std::optional<std::string> program() const override;
  const std::vector<std::string>& args() const { return _args; }
  // The time-out (seconds) that stopped the run, or unset.
  std::optional<double> timed_out() const { return _timed_out_after; }
  // Bytes of the captured output (both streams) dropped beyond
  // MAX_CAPTURED_BYTES; 0 when all was kept.
  size_t output_cut() const { return _output_cut; }

  std::optional<Exception> to_exception() const override;

 protected:
  LocaleString _ERROR_PHRASE() const override;
  LocaleString _SIGNAL_PHRASE() const override;
  std::vector<LocaleString> _additional_phrases_for_autopsy() const override;
  std::vector<std::pair<std::string, std::string>> _extra_error_args_for_die_if_error()
      const override;
  std::string _program_with_args_str() const;

 private:
  // One run, step by step (object.cpp): the options checked; the child's
  // output and input wired; its process group chosen; the child spawned or
  // forked; our copies of its ends closed; its input fed; its output read
  // under the time-outs; its end awaited; a run that must stop ended.
  struct Run;
  void _run(Options& options);
  static void _refuse_bad_options(const Options& o);
  static void _wire_outputs(Run& run);
  static void _wire_input(Run& run);
  static void _choose_process_group(Run& run);
  void _spawn_child(Run& run);
  void _fork_child(Run& run);
  bool _hand_over_child_ends(Run& run);
  static void _feed_input_by_code(Run& run);
  ReadMultipleFH::Options _reader_options(Run& run);
  void _read_output(Run& run, std::optional<int>& status, std::optional<double>& left);
  int _wait_for_end(Run& run, std::optional<double> left);
  KillResult _end_run(Run& run);
  int _end_timed_out_run(Run& run);
  void _note_exec_failure(Run& run);

  std::string _program;
  std::vector<std::string> _args;
  std::optional<pid_t> _child_pid;
  std::optional<std::string> _stdout;
  std::optional<std::string> _stderr;
  std::optional<double> _timed_out_after;
  size_t _output_cut = 0;
};

// Stops our own child `pid`: TERM, then KILL after `limit` seconds; reaps it
// and returns its wait status.
int _safe_kill_child(pid_t pid, double limit);

// The same for a whole run: with `group`, the process group `pid` leads is
// ended with the child (TERM; KILL to all when the child or another member
// is left after `limit` seconds), and the child is reaped only once no
// other member is left.  Gives the child's wait status and the last signal
// sent.
KillResult _safe_kill_run(pid_t pid, double limit, bool group);

}  // namespace Zembra::SafeRun
