#include "svcbounce/startup_log.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "base/value.h"
#include "errors/carp.h"
#include "errors/errno_guard.h"
#include "errors/exception.h"
#include "fileutils/filesystem_node_name.h"
#include "logging/logger.h"
#include "saferun/child_status.h"
#include "saferun/fd_io.h"
#include "saferun/fork_async.h"
#include "saferun/fork_sync.h"
#include "saferun/setsid.h"
#include "saferun/spawn.h"
#include "servicemanager/run_context.h"
#include "services/log.h"
#include "svcbounce/systemd.h"

namespace Zembra::SvcBounce {

double gl_launch_time_limit = 600;

namespace {

constexpr char kPathSeparator = '/';
constexpr char kWordSeparator = ' ';
constexpr const char* kModeTruncate = ">";
constexpr const char* kModeAppend = ">>";

std::string errno_text(int err) { return std::strerror(err); }

bool is_directory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool executable_regular_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Creates DIR (and missing parents) with exactly MODE for DIR itself;
// false with errno set when that fails.
bool safemkdir(const std::string& dir, mode_t mode) {
  if (dir.empty()) {
    errno = ENOENT;
    return false;
  }
  for (size_t at = dir.find(kPathSeparator, 1); at != std::string::npos;
       at = dir.find(kPathSeparator, at + 1)) {
    std::string parent = dir.substr(0, at);
    if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    if (errno != EEXIST || !is_directory(dir)) return false;
  }
  // The mode goes on the directory itself, never on what a link put in its
  // place names.
  FileUtils::Fd made(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return (made && ::fchmod(made.get(), mode) == 0) || is_directory(dir);
}

std::vector<char*> argv_of(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// In a program process: standard error and output to LOG_FD, input from
// the null device, every other descriptor closed at exec, default signal
// state (SIGHUP and SIGPIPE as the command has them).
void redirect_standard_descriptors(int log_fd) {
  ::dup2(log_fd, STDERR_FILENO);
  ::dup2(log_fd, STDOUT_FILENO);
  int null_fd = ::open(kNullDevice, O_RDONLY | O_CLOEXEC);
  if (null_fd >= 0) {
    ::dup2(null_fd, STDIN_FILENO);
    if (null_fd > STDERR_FILENO) ::close(null_fd);
  }
  SafeRun::Spawn::reset_child_state();
}

std::string startup_log_name(const std::string& service_name) {
  Validate::FilesystemNodeName::validate_or_die(service_name);
  return Services::Log::get_service_name_from_legacy_name(service_name);
}

}  // namespace

void _mkdir_or_log_failure(const std::string& dir) {
  if (is_directory(dir)) return;
  if (safemkdir(dir, kStartupLogDirPermissions)) return;
  int err = errno;
  Logger::create()->warn(
      fmt::format("The system failed to create the directory “{}” because of an error: {}", dir,
                  errno_text(err)));
}

FileUtils::Fd _open_startup_log(const std::string& service_name, StartupLogMode mode) {
  ErrnoGuard keep_errno;
  const std::string name = startup_log_name(service_name);
  const std::string path = Services::Log::STARTUP_LOG_DIR + kPathSeparator + name;
  auto failed = [&](int err) {
    return Exception::create("IO::FileOpenError",
                             {{"path", path},
                              {"mode", mode == StartupLogMode::Truncate ? kModeTruncate : kModeAppend},
                              {"error", std::to_string(err)}});
  };
  FileUtils::Fd dir(Services::Log::open_startup_log_dir());
  if (!dir) throw failed(errno);
  // Opened without blocking, so that a FIFO or a device planted at the path
  // cannot stop the launch in the open; only a regular file is taken, and
  // its descriptor then blocks again.  A FIFO is never emptied or written.
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_NONBLOCK;
  if (mode == StartupLogMode::Append) flags |= O_APPEND;
  int fd;
  do {
    fd = ::openat(dir.get(), name.c_str(), flags, kStartupLogPermissions);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw failed(errno == ENXIO ? EINVAL : errno);
  FileUtils::Fd log(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) throw failed(EINVAL);
  int fl = ::fcntl(fd, F_GETFL);
  if (fl == -1 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == -1) throw failed(errno);
  // Emptied only once it is known to be a regular file.
  if (mode == StartupLogMode::Truncate && ::ftruncate(fd, 0) != 0) throw failed(errno);
  return log;
}

std::optional<std::string> fetch_startup_log(const std::string& real_service_name) {
  Validate::FilesystemNodeName::validate_or_die(real_service_name);
  auto [ok, text] = Services::Log::fetch_service_startup_log(real_service_name);
  if (!ok) return std::nullopt;
  return text;
}

int append_to_startup_log(const std::string& real_service_name, const std::string& msg) {
  Validate::FilesystemNodeName::validate_or_die(real_service_name);
  if (msg.empty()) return 1;
  ErrnoGuard keep_errno;
  FileUtils::Fd fd = _open_startup_log(real_service_name, StartupLogMode::Append);
  std::string_view rest = msg;
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      throw std::runtime_error(fmt::format("The system failed to write to the startup log of “{}”: {}",
                                           real_service_name, errno_text(err)));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (fd.close() != 0) {
    throw std::runtime_error(fmt::format("The system failed to write to the startup log of “{}”: {}",
                                         real_service_name, errno_text(errno)));
  }
  return 1;
}

std::optional<pid_t> _start_as_daemon(const std::string& path, int start_log_fd,
                                      const std::vector<std::string>& args) {
  using Value = Data::Value;
  ForkSync run([&]() -> Value::Array {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
      throw std::runtime_error(
          fmt::format("The system failed to create a pipe: {}", errno_text(errno)));
    }
    pid_t child = ForkAsync::do_in_child([&] {
      ::close(pipe_fds[0]);
      ::setsid();  // a session of its own: no terminal hang-up reaches it
      redirect_standard_descriptors(start_log_fd);
      auto argv = argv_of(path, args);
      ::execv(path.c_str(), argv.data());
      int err = errno;
      unsigned char byte = static_cast<unsigned char>(err);
      (void)!::write(pipe_fds[1], &byte, 1);
      ::_exit(err);
    });
    ::close(pipe_fds[1]);
    unsigned char byte = 0;
    ssize_t n;
    do {
      n = ::read(pipe_fds[0], &byte, 1);
    } while (n < 0 && errno == EINTR);
    ::close(pipe_fds[0]);
    if (n == 1) return {Value(static_cast<int>(byte)), Value(path)};
    return {Value(static_cast<long>(child))};
  });
  const auto& values = run.return_values();
  if (values.size() == 2) {
    throw Exception::create("IO::ExecError", {{"error", std::to_string(values[0].as_int())},
                                              {"path", values[1].as_string()}});
  }
  if (values.size() != 1 || !values[0].is_integer()) return std::nullopt;
  return static_cast<pid_t>(values[0].as_int());
}

std::optional<pid_t> _start_capture_and_wait(const std::string& path, int start_log_fd,
                                             const std::vector<std::string>& args) {
  if (!executable_regular_file(path)) {
    SafeRun::set_last_child_status(kNotExecutableStatus);
    return std::nullopt;
  }
  auto argv = argv_of(path, args);
  pid_t pid = Sys::Setsid::full_daemonize({.keep_parent = true});
  if (pid != 0) return pid;
  // In the new session: a watchdog that bounds the program's run, so that
  // a hanging init script cannot hold the command (and its run lock)
  // forever.  It never returns into the command.
  pid_t program = ::fork();
  if (program < 0) ::_exit(ForkAsync::DEFAULT_ERROR_CODE);
  if (program == 0) {
    redirect_standard_descriptors(start_log_fd);
    ::execv(path.c_str(), argv.data());
    int err = errno;
    Carp::_write_all(STDERR_FILENO, fmt::format("The system failed to run “{}”: {}\n", path, errno_text(err)));
    ::_exit(err > 0 && err < 256 ? err : ForkAsync::DEFAULT_ERROR_CODE);
  }
  auto status = SafeRun::FdIo::wait_child(program, gl_launch_time_limit);
  if (!status) {
    Carp::_write_all(start_log_fd, fmt::format("“{}” did not finish within {} seconds and was stopped.\n", path,
                                        gl_launch_time_limit));
    ::kill(program, SIGTERM);
    status = SafeRun::FdIo::wait_child(program, kLaunchStopGrace);
    if (!status) {
      ::kill(program, SIGKILL);
      status = SafeRun::FdIo::wait_child(program, std::nullopt);
    }
  }
  int st = status.value_or(ForkAsync::DEFAULT_ERROR_CODE << 8);
  ::_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0));
}

std::vector<std::string> _split_command_words(const std::vector<std::string>& words) {
  size_t end = words.size();
  while (end > 0 && words[end - 1].empty()) --end;
  std::vector<std::string> cmd;
  for (size_t i = 0; i < end; ++i) {
    std::vector<std::string> pieces;
    size_t from = 0;
    for (;;) {
      size_t at = words[i].find(kWordSeparator, from);
      pieces.push_back(words[i].substr(from, at == std::string::npos ? std::string::npos : at - from));
      if (at == std::string::npos) break;
      from = at + 1;
    }
    while (!pieces.empty() && pieces.back().empty()) pieces.pop_back();
    cmd.insert(cmd.end(), pieces.begin(), pieces.end());
  }
  return cmd;
}

pid_t nooutputsystem(const std::vector<std::string>& words) {
  const std::vector<std::string> cmd = _split_command_words(words);
  std::vector<char*> argv;
  for (const auto& w : cmd) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  pid_t pid = Sys::Setsid::full_daemonize({.keep_parent = true});
  if (pid != 0) return pid;
  int null_fd = ::open(kNullDevice, O_RDWR | O_CLOEXEC);
  if (null_fd >= 0) {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(null_fd, fd);
    if (null_fd > STDERR_FILENO) ::close(null_fd);
  }
  SafeRun::Spawn::reset_child_state();
  if (!cmd.empty()) ::execvp(argv[0], argv.data());
  ::_exit(1);
}

std::optional<pid_t> logged_startup(const std::string& service, bool wipe,
                                    const std::vector<std::string>& cmd_ar, LaunchOptions options) {
  ErrnoGuard keep_errno;
  _mkdir_or_log_failure(Services::Log::STARTUP_LOG_DIR);
  if (cmd_ar.empty()) throw std::invalid_argument("logged_startup needs a program to run.");
  const std::string& path = cmd_ar.front();
  const std::vector<std::string> args(cmd_ar.begin() + 1, cmd_ar.end());

  if (ServiceManager::RunContext::parent_is_init() && Systemd::has_service_via_systemd(service)) {
    auto argv = argv_of(path, args);
    // The program inherits nothing of ours but the standard descriptors
    // (the run lock goes with the exec).
    (void)::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execv(path.c_str(), argv.data());
    // Not replaced: the ordinary launch follows.
  }

  FileUtils::Fd log_fd;
  try {
    log_fd = _open_startup_log(service, wipe ? StartupLogMode::Truncate : StartupLogMode::Append);
  } catch (const Exception&) {
    int fd = ::open(kNullDevice, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      throw std::runtime_error(
          fmt::format("The system failed to open {}: {}", kNullDevice, errno_text(errno)));
    }
    log_fd = FileUtils::Fd(fd);
  }
  std::optional<pid_t> result = options.wait ? _start_capture_and_wait(path, log_fd.get(), args)
                                             : _start_as_daemon(path, log_fd.get(), args);
  return result;
}

}  // namespace Zembra::SvcBounce
