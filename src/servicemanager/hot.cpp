#include "servicemanager/hot.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>

#include <cstdio>
#include <iostream>
#include <vector>

#include <fmt/format.h>

#include "proc/inotify.h"
#include "proc/pid.h"
#include "servicemanager/pid_file.h"
#include "servicemanager/pid_identity.h"

namespace Zembra::ServiceManager {

namespace {

// The modification time (whole seconds) of a non-empty file, or nullopt.
std::optional<time_t> nonempty_mtime(const std::string& path) {
  struct stat st{};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || st.st_size == 0) return std::nullopt;
  return st.st_mtime;
}

void say(const std::string& text) { std::cout << text << '\n' << std::flush; }

}  // namespace

int Hot::is_graceful_restart_enabled() {
  if (!graceful_enabled_) graceful_enabled_ = _build_is_graceful_restart_enabled();
  return *graceful_enabled_;
}

std::optional<std::string> Hot::_read_pid_from_pidfile() {
  PidFile::FirstLine first = PidFile::read_first_line(pidfile());
  if (first.outcome != PidFile::FirstLine::Outcome::kRead || first.line.empty()) return std::nullopt;
  return first.line;
}

bool Hot::_send_usr1(pid_t pid) { return pid > 0 && ::kill(pid, SIGUSR1) == 0; }

std::optional<bool> Hot::restart_gracefully() {
  if (!is_graceful_restart_enabled()) {
    debug("The graceful restart is switched off.");
    return false;
  }
  const std::string path = pidfile();
  auto stamp = nonempty_mtime(path);
  if (!stamp) return false;
  const time_t written = *stamp;
  // A rewrite within the current second would keep the time: move the
  // file's times one second back first.  Only a pid file that is itself a
  // regular file is touched: through a link the times of whatever file it
  // names would change.
  const time_t now = ::time(nullptr);
  struct stat own{};
  if (*stamp == now && ::lstat(path.c_str(), &own) == 0 && S_ISREG(own.st_mode)) {
    const struct timespec times[2] = {{now - 1, 0}, {now - 1, 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0) *stamp = now - 1;
  }
  auto text = _read_pid_from_pidfile();
  if (!text || text->empty() || *text == "0") return false;
  // Only a plain positive pid that is not init, this process or one of its
  // ancestors is signalled.
  auto pid = PidFile::parse_pid_text(*text);
  if (!pid) return false;

  std::optional<Inotify> watch;
  std::vector<struct pollfd> fds;
  try {
    watch.emplace(std::vector<std::string>{"NONBLOCK", "CLOEXEC"});
    watch->add(path, kWatchFlags);
    fds.push_back({watch->fileno(), POLLIN, 0});
  } catch (const std::exception& e) {
    std::cerr << fmt::format("The pid file “{}” cannot be watched: {}\n", path, e.what()) << std::flush;
  }

  // SIGUSR1 ends a process that does not expect it: never send it to a
  // newer process that has been given the pid of a stale pid file.
  try {
    Proc::PID handle(*pid);
    if (PidIdentity::started_after(handle, written)) return false;
    // Nor to a process that is not shown to be the service's.
    std::string why = PidIdentity::refusal(service_marks(), handle, path);
    if (!why.empty()) {
      std::cerr << fmt::format("Pid {} of the pid file “{}” of {} is not taken for the service's process: {}; it "
                               "is not signalled.\n",
                               *pid, path, service_name(), why)
                << std::flush;
      return false;
    }
  } catch (const std::exception&) {
    return false;  // no such process
  }
  if (!_send_usr1(*pid)) return false;
  const std::string& name = service_name();
  const int timeout_ms = static_cast<int>(kGracefulPollSeconds * 1000);
  for (int counter = 1; counter <= kGracefulPolls; ++counter) {
    if (verbose() == 1) output_partial(kProgressMark);
    if (fds.empty()) {
      struct timespec ts{0, static_cast<long>(kGracefulPollSeconds * 1e9)};
      (void)::nanosleep(&ts, nullptr);
    } else {
      // The events are read once they woke us: left pending, they would
      // make every later wait return at once and the polls run out in
      // a moment while the service is still writing.
      if (::poll(fds.data(), fds.size(), timeout_ms) > 0) {
        try {
          (void)watch->poll();
        } catch (const std::exception&) {
          fds.clear();
        }
      }
    }
    auto mtime = nonempty_mtime(path);
    if (mtime && *mtime != 0 && *mtime != *stamp) {
      if (verbose() == 2) say(fmt::format("{} has restarted gracefully.", name));
      return true;
    }
    if (counter == 1 && verbose() == 2) say(fmt::format("Waiting for {} to restart gracefully.", name));
  }
  if (verbose()) say(fmt::format("{} did not restart gracefully in time.", name));
  return false;
}

}  // namespace Zembra::ServiceManager
