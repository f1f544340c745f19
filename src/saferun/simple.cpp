/*
 * The public functions differ only in the flag they pass on to _saferun_r, which checks the
 * command, starts it with one pipe, reads that pipe to its end and then reaps the child. Each
 * return has set the last child status: not_run stores -1, a command that ran stores its wait
 * status. The signal guard and the in-flight entry are set up before the start and last until the
 * function is left.
 */
#include "saferun/simple.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "errors/carp.h"
#include "errors/exception.h"
#include "fileutils/read_fast.h"
#include "saferun/child_status.h"
#include "saferun/fd_io.h"
#include "saferun/in_flight.h"
#include "saferun/object.h"
#include "saferun/spawn.h"

extern "C" char** environ;

namespace Zembra::SafeRun::Simple {

const char* const REMOVED_ENV_VARS[4] = {"LD_PRELOAD", "LD_LIBRARY_PATH", "LD_AUDIT",
                                         "BASH_ENV"};

namespace {

constexpr const char* kUnsafeWords = "Unsafe command";
constexpr char kProgramPathStart = '/';
constexpr const char* kShellishCharacters = " \t\n\r\f\v<>&|;";

// Requiring '=' right after the name makes it a whole-name match: LD_PRELOAD=x is dropped,
// LD_PRELOAD_2=x stays.
bool removed(const char* entry) {
  for (const char* name : REMOVED_ENV_VARS) {
    size_t n = std::strlen(name);
    if (std::strncmp(entry, name, n) == 0 && entry[n] == '=') return true;
  }
  return false;
}

std::optional<std::string> not_run() {
  set_last_child_status(-1);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> _saferun_r(const std::vector<std::string>& command, int flag) {
  if (command.empty()) return not_run();
  const std::string& program = command[0];
  // Only a lone string is tested for special characters; with separate arguments the same
  // characters are passed on as they are.
  if (command.size() == 1 && program.find_first_of(Object::SPECIAL_CHARACTERS) != std::string::npos)
    throw Exception::create_base_raw(std::string(kUnsafeWords) + ' ' + program);
  // The parts become C strings for the start, where an embedded NUL would silently cut an argument
  // short.
  for (const auto& part : command)
    if (part.find('\0') != std::string::npos) return not_run();

  // Only an absolute path is tested beforehand; a bare name is left to the PATH search of the
  // start.
  if (!program.empty() && program[0] == kProgramPathStart) {
    std::string tested = program;
    struct stat st {};
    if (::stat(program.c_str(), &st) != 0) {
      // For a path that does not exist as written, the part before the first such character is
      // tested: "/bin/ls -l" is tested as "/bin/ls". The start below still gets the uncut string.
      size_t cut = program.find_first_of(kShellishCharacters);
      if (cut != std::string::npos) tested = program.substr(0, cut);
    }
    // AT_EACCESS tests with the effective user and group, as an exec would.
    if (::faccessat(AT_FDCWD, tested.c_str(), X_OK, AT_EACCESS) != 0) return not_run();
  }
  if (flag < KEEP_STDERR || flag > NULL_STDOUT) flag = KEEP_STDERR;

  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e)
    if (!removed(*e)) env.emplace_back(*e);

  int p[2];
  try {
    FdIo::make_pipe(p);
  } catch (const Exception& e) {
    Carp::warn(e.to_string_no_id());
    return not_run();
  }
  int read_end = p[0], write_end = p[1];
  int null_fd = -1;
  if (flag == NULL_STDERR || flag == NULL_STDOUT) {
    null_fd = FdIo::above_stdio(::open(Object::NULL_DEVICE, O_WRONLY | O_CLOEXEC));
    if (null_fd < 0) {
      // Saved first, because the closes may change errno.
      int err = errno;
      ::close(read_end);
      ::close(write_end);
      throw Exception::create_base("The system failed to open “[_1]”: [_2]",
                                   {Object::NULL_DEVICE, errno_text(err)});
    }
  }
  // An err of -1 leaves the child with our standard error. For NULL_STDOUT the pipe goes to
  // standard error instead, so the returned text is the error output.
  int out = write_end, err = -1;
  switch (flag) {
    case MERGE_STDERR: err = write_end; break;
    case NULL_STDERR: err = null_fd; break;
    case NULL_STDOUT: out = null_fd; err = write_end; break;
    default: break;
  }

  Spawn::SignalGuard chld(SIGCHLD, SIG_DFL);
  // In flight from its start until it is reaped: a command ended by a
  // signal meanwhile ends it too.
  InFlight::Entry in_flight;
  Spawn::Result r;
  {
    // The start guard covers the spawn and the entry of the pid together, and ends before the long
    // read below.
    InFlight::StartGuard starting;
    r = Spawn::spawn(command, &env, -1, out, err);
    if (r.pid > 0) in_flight.reset(r.pid, false);
  }
  ::close(write_end);
  if (null_fd >= 0) ::close(null_fd);
  if (r.pid <= 0) {
    ::close(read_end);
    return not_run();
  }
  // Our copy of the write end is closed by now; otherwise the read would never see end of file.
  // Reading comes before the wait, because a child that has filled the pipe cannot end until
  // somebody reads.
  std::string text;
  try {
    LoadFile::ReadFast::read_all_fast(read_end, text);
  } catch (...) {
    ::close(read_end);
    // The child is reaped on this path too. With the read end closed first, its further writes
    // fail instead of blocking the wait.
    set_last_child_status(FdIo::wait_child(r.pid, std::nullopt).value_or(-1));
    throw;
  }
  ::close(read_end);
  auto status = FdIo::wait_child(r.pid, std::nullopt);
  set_last_child_status(status.value_or(-1));
  return text;
}

std::optional<std::string> _call_saferun(const std::vector<std::string>& command, int flag) {
  return _saferun_r(command, flag);
}

std::optional<std::string> saferun(const std::vector<std::string>& c) {
  return _call_saferun(c, KEEP_STDERR);
}
std::optional<std::string> saferunallerrors(const std::vector<std::string>& c) {
  return _call_saferun(c, MERGE_STDERR);
}
std::optional<std::string> saferunnoerror(const std::vector<std::string>& c) {
  return _call_saferun(c, NULL_STDERR);
}
std::optional<std::string> saferunonlyerrors(const std::vector<std::string>& c) {
  return _call_saferun(c, NULL_STDOUT);
}
std::optional<std::string> saferun_r(const std::vector<std::string>& c) {
  return _saferun_r(c, KEEP_STDERR);
}

}  // namespace Zembra::SafeRun::Simple
