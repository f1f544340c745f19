// Zembra::Config::LoadConfig: the reader of "key=value" configuration files.
//
// Format: one entry a line, "key=value"; blanks around the key and around
// "=" are dropped, the value keeps everything else up to the line end (a
// carriage return before it included).  Empty lines and lines whose first
// non-blank character is "#" are skipped.  A line with no "=", or with an
// empty key or a key holding blanks, is garbage: it is skipped (and, with
// `ignore_garbage` off, makes the load fail).  A key given twice keeps its
// last value.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>

#include "fileutils/fd.h"
#include "fileutils/flock.h"

namespace Zembra::Config::LoadConfig {

using ConfigMap = std::map<std::string, std::string>;

// How long a lock on the file is waited for before the load goes on without it.
inline double LOCK_WAIT_SECONDS = 30;
inline constexpr double kLockPollSeconds = 0.1;
// Times the file is opened again when it was replaced while the lock was awaited.
inline constexpr int kReopenAttempts = 5;

struct Options {
  bool lock = false;           // take the file's lock (exclusive with rw, else shared)
  bool keep_handle = true;     // hand the open file back
  bool rw = false;             // open the file for update
  bool ignore_garbage = true;  // skip garbage lines instead of failing
};

// Which version of a file was read: a rewrite by rename gives another
// inode, one in place another modification time (to the nanosecond) or size.
struct FileVersion {
  dev_t dev = 0;
  ino_t ino = 0;
  long long mtime_sec = 0;
  long mtime_nsec = 0;
  off_t size = 0;
  bool operator==(const FileVersion&) const = default;
};
// The version of the open file `fd`, or of the file at `path`; unset when
// it cannot be had.
std::optional<FileVersion> version_of_fd(int fd);
std::optional<FileVersion> version_of_path(const std::string& path);

struct Result {
  bool result = false;                       // the file was read
  FileUtils::Fd fh;                          // the open file (keep_handle)
  std::optional<FileUtils::Flock> lock;      // the lock (lock), same open file as fh
  std::string error;                         // what went wrong, when result is false
  int error_number = 0;                      // errno of the failure (0: none)
  int garbage_lines = 0;                     // lines skipped as garbage
  int first_garbage_line = 0;                // line number of the first of them
  std::optional<FileVersion> version;        // the version read (taken before reading)
};

// Reads `path` into `target` (entries are added to what it holds).
Result loadConfig(const std::string& path, ConfigMap& target, const Options& options);

// Parses configuration text into `target`; answers the garbage lines seen
// and the number of the first.
std::pair<int, int> parse_config_text(std::string_view text, ConfigMap& target);

}  // namespace Zembra::Config::LoadConfig
