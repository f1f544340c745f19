// Shared pieces of the package-tool tests: a logger that keeps its lines
// and a shell-backed wrapper whose lock policy a test chooses.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include <string>
#include <utility>
#include <vector>

#include "pkgr/role_cmd.h"

namespace Zembra::Test {

struct KeptLogger : Binaries::Role::CmdLogger {
  std::vector<std::pair<std::string, std::string>> lines;
  void info(std::string_view m) override { lines.emplace_back("info", std::string(m)); }
  void warning(std::string_view m) override { lines.emplace_back("warning", std::string(m)); }
  void error(std::string_view m) override { lines.emplace_back("error", std::string(m)); }
  size_t count(const std::string& level, const std::string& part = "") const {
    size_t n = 0;
    for (const auto& [l, m] : lines)
      if (l == level && m.find(part) != std::string::npos) ++n;
    return n;
  }
};

// /bin/sh as a package tool: "-c SCRIPT" runs the script.  The action word
// "change" needs the lock.
struct ShTool : Binaries::Role::Cmd {
  std::optional<std::string> lock_name = "test_tool.lock";
  std::vector<Binaries::Role::ToolLock> wait_files;
  bool fast_retries = true;
  using Cmd::Cmd;
  std::string bin_path() const override { return "/bin/sh"; }
  std::optional<std::string> lock_to_hold() const override { return lock_name; }
  std::vector<Binaries::Role::ToolLock> locks_to_wait_for() const override { return wait_files; }
  bool needs_lock(const std::vector<std::string>& words) const override {
    for (const auto& w : words)
      if (w.find("change") != std::string::npos) return true;
    return false;
  }
  void _sleep_randomly() const override {
    if (fast_retries)
      ::usleep(1000);
    else
      Cmd::_sleep_randomly();
  }
};

// A fresh lock directory for each test, removed with it.
struct LockDir {
  std::string saved = Binaries::Role::Cmd::_DIR_PATH;
  std::string path;
  LockDir() {
    char tmpl[] = "/tmp/pkgr_locks_XXXXXX";
    path = ::mkdtemp(tmpl);
    ::rmdir(path.c_str());  // the code under test makes it
    Binaries::Role::Cmd::_DIR_PATH = path;
    ::unsetenv(Binaries::Role::Cmd::kParentMarker);
  }
  ~LockDir() {
    Binaries::Role::Cmd::_DIR_PATH = saved;
    ::unsetenv(Binaries::Role::Cmd::kParentMarker);
  }
  std::string file(const std::string& name) const { return path + "/" + name; }
  bool exists() const {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  }
  // True when someone else holds an exclusive lock on the file.
  bool locked(const std::string& name) const {
    int fd = ::open(file(name).c_str(), O_RDONLY);
    if (fd < 0) return false;
    bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return busy;
  }
};

// A child process that holds a file the way a package manager does, until
// the object goes (and for a minute at most): open only, with a write
// record lock (rpm, dpkg, apt) or with a flock (debconf).
struct FileHolder {
  enum class How { OpenOnly, Fcntl, Flock };
  pid_t pid = -1;
  FileHolder(const std::string& path, How how) {
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe failed");
    pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      ::close(ready[0]);
      ::alarm(60);
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
      if (fd < 0) ::_exit(1);
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      if (how == How::Fcntl && ::fcntl(fd, F_SETLK, &fl) != 0) ::_exit(2);
      if (how == How::Flock && ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(3);
      if (::write(ready[1], "r", 1) != 1) ::_exit(4);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    struct pollfd p {ready[0], POLLIN, 0};
    char c = 0;
    const bool up = ::poll(&p, 1, 10000) == 1 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    if (!up) {
      stop();
      throw std::runtime_error("the holder of " + path + " did not start");
    }
  }
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~FileHolder() { stop(); }
  FileHolder(const FileHolder&) = delete;
  FileHolder& operator=(const FileHolder&) = delete;
};

}  // namespace Zembra::Test
