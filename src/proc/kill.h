// Zembra::Kill: ends the processes that run a named program, sparing the
// caller and its ancestors: a first signal (TERM), polls until they are
// gone, a second signal (KILL) when the wait runs out, and polls again.
//
// Every victim is pinned when it is found: a pidfd is opened and the
// process's start time (stat field 22) and match are checked again through
// it, and every later signal and probe goes through that pidfd.  A pid that
// is reused by another process while the killer waits is never signalled.
// Where no pidfd can be had (kernels before 5.3), every signal goes by pid,
// each one right after a check that the pid still has the start time that
// was found: a caller's own child keeps its pid until it is reaped, and for
// other processes only the instant between the check and the signal is left.
// A victim that has exited counts as gone at once, also while it is a
// zombie that some other process has not reaped yet; a victim that refuses
// a signal (EPERM) is alive, not gone.  Each failed delivery is warned about
// once per process.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "proc/ps_parser.h"

namespace Zembra::Kill {

inline constexpr int kFirstSignal = 15;   // TERM
inline constexpr int kSecondSignal = 9;   // KILL
inline constexpr double kDefaultWait = 15.0;
inline constexpr const char* kSeparator = ", ";
// killall refuses this program outright: killing it locks the
// administrators out of the server.
inline constexpr const char* kRefusedProgram = "sshd";

// A process pinned by pid and start time.
struct ProcessId {
  pid_t pid = 0;
  unsigned long long start_time = 0;
};

// Kills the processes that run the named program (names and owners as
// PsParser::get_pids_by_name takes them), sparing `immune`, this process
// and its ancestors.  1 when all of them are gone; 0 when none matched,
// none could be signalled, or some survived.  `wait_time` <= 0 means 15 s.
int safekill(const PsParser::NameSpec& spec, bool verbose = false, double wait_time = 0,
             const std::vector<pid_t>& immune = {}, const PsParser::AllowedOwners& owners = {});
// The same escalation for given pids, pinned at the call (no immune set;
// never pid 0 or below, which would name groups or every process).
int safekill_multipid(const std::vector<pid_t>& pids, bool verbose = false, double wait_time = 0);
// The same for processes known by pid and start time: one whose pid now
// belongs to another process counts as gone and is not signalled.
int safekill_processes(const std::vector<ProcessId>& processes, bool verbose = false,
                       double wait_time = 0, const std::string& display = {});

// Sends SIG once to the process known by pid and start time, the way the
// killer signals its victims: through a pidfd; where none can be had (any
// failure of pidfd_open but ESRCH), by pid right after a check that the pid
// still has that start time.  1 delivered; 0 gone, or the pid now names
// another process (nothing sent); -1 refused (warned about).
int signal_process(const ProcessId& process, int sig);

struct KillallResult {
  bool ok = false;
  int count = 0;
  std::string message;
};
// Sends one signal (a number or a name: "15", "TERM", "-TERM") to the
// matching processes outside `immune`, this process and its ancestors,
// without waiting.  Raises for the refused program.
KillallResult killall(std::string signal, const PsParser::NameSpec& spec, bool verbose = false,
                      const std::vector<pid_t>& immune = {},
                      const PsParser::AllowedOwners& owners = {});

// Makes sure the proc filesystem is mounted (mounting it as root).
std::pair<bool, std::string> _verify_proc_mounted();

// This process and its ancestors, nearest first.
std::vector<pid_t> own_lineage();
// The start time of `pid` now, for building a ProcessId; nothing when gone.
std::optional<ProcessId> identify(pid_t pid);

// Program run to mount the proc filesystem.
inline std::string MOUNT_TOOL = "/bin/mount";

// False makes the killer work as it does on a kernel without pidfds (before
// 5.3): no pidfd is opened, and every signal, probe and reap goes by pid,
// each after a check that the pid still has the start time that was found.
// Left true, that path is taken only where pidfd_open fails.
inline bool USE_PIDFD = true;

}  // namespace Zembra::Kill
