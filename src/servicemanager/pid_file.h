// Zembra::ServiceManager::PidFile: reading a service's pid file without trusting it.
//
// A pid file is written by a daemon that may run as another user, may be
// rewritten or removed while we read it, and may be stale.  A pid taken from
// one is used only when its first line is a plain positive decimal (blanks
// around it allowed), the pid is not 1 and it is not this process or one of
// its ancestors.  Anything else, a missing file included, means "no pid".
#pragma once

#include <sys/types.h>

#include <cstddef>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Zembra::ServiceManager::PidFile {

// Largest pid the kernel hands out (pid_max can be at most 2^22).
inline constexpr long kMaxPid = 4194304;
// Bytes read of a pid file at most: enough for any pid line.
inline constexpr size_t kMaxRead = 4096;

// This process and its ancestors, nearest first, as far as /proc shows them.
std::vector<pid_t> get_pid_lineage();

// The pid written in CONTENT's first line, checked as above (lineage
// included); nullopt when it is not acceptable.
std::optional<pid_t> parse_pid_text(std::string_view content);

// The first line of a pid file, as read by `read_first_line`.
struct FirstLine {
  enum class Outcome { kRead, kMissing, kNotRegular, kUnreadable };
  Outcome outcome = Outcome::kMissing;
  std::string line;  // without its line end; only for kRead
  int error = 0;     // errno of a failed open or read
};

// The first line of the file at PATH, from at most kMaxRead bytes.  The
// open never blocks and only a regular file (a link to one included) is
// read: a FIFO, a device or a directory at the path is kNotRegular.
FirstLine read_first_line(const std::string& path);

// The pid in the file at PATH, checked as above; nullopt when the file is
// missing, unreadable, vanished, no regular file or holds no acceptable pid.
std::optional<pid_t> read_pid_file(const std::string& path);

// The pid of the file at PATH when that process exists, else nullopt.
std::optional<pid_t> is_pidfile_running(const std::string& path);

// True when /proc shows a process PID.
bool pid_exists(pid_t pid);

}  // namespace Zembra::ServiceManager::PidFile
