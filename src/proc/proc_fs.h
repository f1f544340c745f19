// Zembra::Proc::ProcFs: small, allocation-light readers of the proc
// filesystem shared by the process-table reader, the live-process handle,
// the killer and the open-file search.  Nothing here raises: a process that
// ends during a read simply gives "not readable".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Zembra::Proc::ProcFs {

// Reads the whole of the file `path` (relative to the directory descriptor
// `dirfd`, or absolute with AT_FDCWD) into `out`.  False when it cannot be
// opened or read; `out` is then empty.
// `short_read_ends`: a read that fills less than its buffer is the end (true
// of a process's stat, statm and cmdline files, not of record tables).
bool read_file_at(int dirfd, const char* path, std::string& out, bool short_read_ends = false);
bool read_file(const std::string& path, std::string& out);
// Reads an open proc file to its end.
bool read_fd(int fd, std::string& out, bool short_read_ends = false);

// The target of the symbolic link `path` relative to `dirfd`, or nothing.
std::optional<std::string> read_link_at(int dirfd, const char* path);

// True when `name` is a pid directory name: one or more digits.
bool is_pid_name(std::string_view name);

// Fields of a process's stat file.  Indexes count from the first field after
// the closing parenthesis of the command name (index 0 is the state letter).
inline constexpr int PROC_STAT_STATE = 0;
inline constexpr int PROC_STAT_PPID = 1;
inline constexpr int PROC_STAT_PGRP = 2;
inline constexpr int PROC_STAT_UTIME = 11;
inline constexpr int PROC_STAT_STIME = 12;
inline constexpr int PROC_STAT_NICE = 16;
inline constexpr int PROC_STAT_STARTTIME = 19;

struct StatLine {
  std::string_view name_part;  // "PID (comm" : everything before the split
  std::string_view fields;     // the text after ") "
  char state = 0;
  long long ppid = 0;
  long long pgrp = 0;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  long long nice = 0;
  unsigned long long starttime = 0;  // clock ticks after boot (field 22)
  int field_count = 0;               // fields seen, up to the start time
};

// Splits a stat line at the last closing parenthesis that is followed by at
// least one other character, swallowing one blank after it, and decodes the
// fields.  Nothing when there are no fields after the name.
std::optional<StatLine> parse_stat(std::string_view content);

// The command name inside the name part ("123 (bash" -> "bash").
std::string_view stat_command_name(std::string_view name_part);

// The start time (stat field 22) of process `pid` under the proc mount
// `proc_path`, or nothing when the process does not exist.
std::optional<unsigned long long> start_time(const std::string& proc_path, pid_t pid);

// Clock ticks per second of the stat times.
long clock_ticks();

}  // namespace Zembra::Proc::ProcFs
