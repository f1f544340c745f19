// Zembra::PsParser: the process table, read straight from the proc
// filesystem (never by running ps).  It answers the records of all or of
// selected processes, the pids of the processes that run a named program,
// and the descendants of given processes.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "data/pattern.h"

namespace Zembra::PsParser {

// 0 sends every table read to the fallback reader.
inline bool READ_PROC = true;
// Mount point of the proc filesystem; every per-process path is this path,
// a slash, the pid and the file name.
inline std::string PROC_PATH = "/proc";
// Pids below this are kernel or boot processes.
inline pid_t RESERVED_PIDS = 300;
// Program names of script interpreters and language virtual machines, as
// pattern fragments.  The seventh is the panel's own script language.
extern const std::vector<std::string> KNOWN_INTERPRETERS;

// A file under PROC_PATH whose readability shows that the proc filesystem
// can be used (and that it is mounted).
inline constexpr const char* kProcProbeFile = "/stat";

// The superuser's name, used for uid 0 without a lookup.
inline constexpr const char* kSuperuserName = "root";
// Frame around the stat name of a process without a command line.
inline constexpr const char* kNameFrameOpen = "[";
inline constexpr const char* kNameFrameClose = "]";

struct ProcessRecord {
  pid_t pid = 0;
  uid_t uid = 0;
  // "root" for uid 0; the account name with resolve_uids ("" when the uid
  // has no account); else the uid as text.
  std::string owner_name;
  // The following five are set unless skip_stat.
  bool has_stat = false;
  char state_code = 0;
  long long nice_value = 0;
  pid_t ppid = 0;
  std::string command;
  // Not part of the printed record, but always known with the stat file:
  // the process group and the start time (clock ticks after boot), which
  // together with the pid identify the process.
  pid_t pgrp = 0;
  unsigned long long start_time = 0;
  std::optional<double> mem;      // percent of physical memory (memory_stats)
  std::optional<double> cpu;      // percent of one CPU over the lifetime (cpu_stats)
  std::optional<double> elapsed;  // seconds since the start (elapsed_stats)
};

struct Options {
  bool resolve_uids = false;
  bool memory_stats = false;
  bool cpu_stats = false;
  bool elapsed_stats = false;
  bool exclude_self = false;
  bool exclude_kernel = false;
  pid_t want_pid = 0;               // 0: no filter
  std::optional<uid_t> want_uid;    // set: only that owner (uid 0 filters too)
  bool skip_cmdline = false;
  bool skip_stat = false;           // needs skip_cmdline; no ppid, state, command
};

// The records, in the order in which the proc directory lists its entries.
// Raises a plain error for the four option conflicts of skip_stat.
std::vector<ProcessRecord> fast_parse_ps(const Options& options = {});
// The fallback reader, for a host whose proc filesystem cannot be used.
std::vector<ProcessRecord> parse_ps(const Options& options = {});
// The full record of one process, or nothing when it does not exist.
std::optional<ProcessRecord> get_pid_info(pid_t pid);
// All descendants of the given pids, each once: a level's children before
// any of their descendants.
std::vector<pid_t> get_child_pids(const std::vector<pid_t>& pids);

// What get_pids_by_name looks for: nothing (no match), one name, several
// names (matched literally, without regard to case), or a compiled pattern.
class NameSpec {
 public:
  NameSpec() = default;
  NameSpec(const char* name) : v_(std::string(name)) {}
  NameSpec(std::string name) : v_(std::move(name)) {}
  NameSpec(std::vector<std::string> names) : v_(std::move(names)) {}
  NameSpec(Pattern pattern) : v_(std::move(pattern)) {}

  bool defined() const { return !std::holds_alternative<std::monostate>(v_); }
  // The single name, when the name list is one string.
  const std::string* single() const { return std::get_if<std::string>(&v_); }
  // The list of names, when it is a list.
  const std::vector<std::string>* list() const { return std::get_if<std::vector<std::string>>(&v_); }
  // The pattern that matches a program name: a compiled pattern unchanged,
  // else the quoted names as alternatives in a whole-word frame, caseless.
  Pattern pattern() const;
  // Display text: a list joined with ", ", else the name or pattern source.
  std::string display() const;

 private:
  std::variant<std::monostate, std::string, std::vector<std::string>, Pattern> v_;
};

// Owners whose processes may match: uids and account names.  Nothing (or an
// empty list) means every owner.
using AllowedOwners = std::optional<std::vector<std::string>>;

// The pids of the processes that run the named program (never below
// RESERVED_PIDS on the proc path).  Not run as root, only the caller's own
// processes are considered, whatever `allowed_owners` says.
std::vector<pid_t> get_pids_by_name(const NameSpec& spec, const AllowedOwners& allowed_owners = {});

// A matching process together with its start time, for callers that go on to
// signal it (the killer).
struct Match {
  pid_t pid = 0;
  unsigned long long start_time = 0;
};
std::vector<Match> get_processes_by_name(const NameSpec& spec,
                                         const AllowedOwners& allowed_owners = {});
// Whether process `pid` (still) runs the named program as an allowed owner;
// uses the same rules as get_pids_by_name.  With `start_time`, also stores
// the process's start time.
bool process_matches(pid_t pid, const NameSpec& spec, const AllowedOwners& allowed_owners,
                     unsigned long long* start_time = nullptr);

// The pattern that recognises an interpreter name (compiled once).
const Pattern& get_known_interpreters_regex();

// Internal, exposed for tests.
std::vector<pid_t> _get_child_pids(pid_t pid, const std::vector<ProcessRecord>& table);
bool _proc_matches_regex(const Pattern& name_re, std::string program,
                         std::vector<std::string> args, const NameSpec& spec,
                         const std::string& exe_base);

}  // namespace Zembra::PsParser
