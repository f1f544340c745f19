#include "proc/kill.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "data/time_hires.h"
#include "errors/carp.h"
#include "errors/errno_guard.h"
#include "errors/exception.h"
#include "proc/proc_fs.h"
#include "proc/signal_numbers.h"
#include "saferun/simple.h"

namespace Zembra::Kill {

namespace {

namespace ProcFs = Proc::ProcFs;

// The pidfd calls, made directly (the C library's header lacks C linkage).
int pidfd_open(pid_t pid, unsigned flags) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, flags));
}
int pidfd_send_signal(int fd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
}

constexpr const char* kMsgNoneFound = "No “{}” processes are running.\n";
constexpr const char* kMsgStopping = "Stopping “{}” processes";
constexpr const char* kMsgProgress = ".";
constexpr const char* kMsgNoneSignalled = " no process could be signalled.\n";
constexpr const char* kMsgGone = " gone.\n";
constexpr const char* kMsgEscalate = "\nThe “{}” processes did not end; killing them";
constexpr const char* kMsgSurvived = " some processes did not end.\n";
constexpr const char* kMsgRefusedKillall = "Refusing to signal every “{}” process.";
constexpr const char* kMsgKillallRefusal = "A signal and a program name are required.";
constexpr const char* kMsgProcMounted = "The proc filesystem is mounted.";
constexpr const char* kMsgProcNotMountedUser = "The proc filesystem is not mounted.";
constexpr const char* kMsgProcMountFailed = "The proc filesystem could not be mounted.";
constexpr const char* kMsgMountingTitle = "The proc filesystem is not mounted.\n";
constexpr const char* kMsgMounting = "Mounting it at {} ...";
constexpr const char* kMsgMountDone = " done.\n";
// Characters deleted from a signal given to killall.
constexpr std::string_view kSignalJunk = "- \t\n";

void say(bool verbose, const std::string& text) {
  if (!verbose) return;
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

std::string join_pids(const std::vector<pid_t>& pids, const char* sep) {
  std::string out;
  for (size_t i = 0; i < pids.size(); ++i) {
    if (i) out += sep;
    out += std::to_string(pids[i]);
  }
  return out;
}

// One process that the killer may signal.
class Victim {
 public:
  Victim(pid_t pid, unsigned long long start) : pid_(pid), start_(start) {}
  ~Victim() {
    if (fd_ >= 0) ::close(fd_);
  }
  Victim(const Victim&) = delete;
  Victim& operator=(const Victim&) = delete;

  pid_t pid() const { return pid_; }
  bool gone() const { return gone_; }
  bool accepted() const { return accepted_; }

  // Opens the pidfd, then asks `same` whether the pid still names the
  // process that was found; through the pidfd that answer stays true.
  // False when the process has gone or the pid names another process.
  bool pin(const std::function<bool()>& same) {
    if (pid_ <= 0) return false;
    if (USE_PIDFD) {
      fd_ = pidfd_open(pid_, 0);
      if (fd_ < 0 && errno == ESRCH) return false;
    }
    // Without a pidfd (an old kernel, no descriptors left) every signal is
    // preceded by a start-time check instead.
    return same();
  }

  // Sends `sig`: 1 delivered, 0 the process has gone, -1 refused.
  int send(int sig) {
    accepted_ = false;
    int rc;
    if (fd_ >= 0) {
      // The kernel delivers to the pinned process only; a zombie accepts
      // the signal, as it does from kill(2), and then probes as gone.
      rc = pidfd_send_signal(fd_, sig);
    } else {
      if (ProcFs::start_time(PsParser::PROC_PATH, pid_) != start_) {
        gone_ = true;
        return 0;
      }
      rc = ::kill(pid_, sig);
    }
    if (rc == 0) {
      accepted_ = true;
      return 1;
    }
    int err = errno;
    if (err == ESRCH) {
      gone_ = true;
      return 0;
    }
    if (!warned_) {
      warned_ = true;
      Carp::warn(fmt::format("Failed to send signal {} to process {}: {}", sig, pid_, errno_text(err)));
    }
    return -1;
  }

  // True while the process has not exited.  A zombie has exited: it is gone
  // whether or not its parent has reaped it.
  bool alive() {
    if (gone_) return false;
    if (fd_ >= 0) {
      pollfd p{fd_, POLLIN, 0};
      int rc = ::poll(&p, 1, 0);
      if (rc > 0) gone_ = true;
    } else {
      if (ProcFs::start_time(PsParser::PROC_PATH, pid_) != start_ || zombie()) gone_ = true;
    }
    return !gone_;
  }

  // Reaps the process when it is our own child and has exited.
  void reap() {
    if (reaped_ || alive()) return;
    if (fd_ >= 0) {
      siginfo_t info{};
      if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd_), &info, WEXITED | WNOHANG) == 0 &&
          info.si_pid != 0)
        reaped_ = true;
      else if (errno == ECHILD)
        reaped_ = true;
    } else if (zombie() && ProcFs::start_time(PsParser::PROC_PATH, pid_) == start_) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
    }
  }

 private:
  bool zombie() const {
    std::string content;
    if (!ProcFs::read_file(PsParser::PROC_PATH + "/" + std::to_string(pid_) + "/stat", content)) return false;
    auto st = ProcFs::parse_stat(content);
    return st && (st->state == 'Z' || st->state == 'X');
  }

  pid_t pid_;
  unsigned long long start_;
  int fd_ = -1;
  bool gone_ = false;
  bool accepted_ = false;
  bool warned_ = false;
  bool reaped_ = false;
};

using Victims = std::vector<std::unique_ptr<Victim>>;

// Sends `sig` to every victim: (delivered, refused).
std::pair<int, int> _kill_group(int sig, Victims& victims) {
  int delivered = 0, refused = 0;
  for (auto& v : victims) {
    int r = v->send(sig);
    if (r > 0) ++delivered;
    if (r < 0) ++refused;
  }
  return {delivered, refused};
}

void reap_all(Victims& victims) {
  for (auto& v : victims) v->reap();
}

// Counts the living victims, and whether one of them took the last signal.
std::pair<int, bool> probe(Victims& victims) {
  int alive = 0;
  bool waiting = false;
  for (auto& v : victims) {
    if (!v->alive()) continue;
    ++alive;
    if (v->accepted()) waiting = true;
  }
  return {alive, waiting};
}

double first_phase_step(double counter) {
  if (counter > 0.5) return 0.05;
  if (counter > 0.01) return 0.01;
  return 0.0025;
}

int _safekill_multipid(Victims& victims, bool verbose, double wait_time, const std::string& display) {
  ErrnoGuard errno_guard;
  const double w = wait_time > 0 ? wait_time : kDefaultWait;
  say(verbose, fmt::format(kMsgStopping, display));

  auto [delivered, refused] = _kill_group(kFirstSignal, victims);
  if (delivered == 0) {
    reap_all(victims);
    say(verbose, kMsgNoneSignalled);
    return 0;
  }

  double counter = 0;
  // One pass: 1 all gone, 0 only refusing processes are left, -1 go on.
  auto pass = [&](double step) {
    say(verbose, kMsgProgress);
    auto [alive, waiting] = probe(victims);
    if (alive == 0) return 1;
    if (!waiting) return 0;
    TimeHiRes::sleep(step);
    counter += step;
    reap_all(victims);
    return -1;
  };

  int r = -1;
  while (r < 0 && counter <= w) r = pass(first_phase_step(counter));
  reap_all(victims);
  if (r == 1 || probe(victims).first == 0) {
    say(verbose, kMsgGone);
    return 1;
  }

  say(verbose, fmt::format(kMsgEscalate, display));
  auto second = _kill_group(kSecondSignal, victims);
  if (second.first == 0) {
    if (probe(victims).first == 0) {
      say(verbose, kMsgGone);
      return 1;
    }
    say(verbose, kMsgSurvived);
    return 0;
  }
  r = -1;
  while (r < 0 && counter <= 2 * w) r = pass(0.1);
  reap_all(victims);
  if (r == 1 || probe(victims).first == 0) {
    say(verbose, kMsgGone);
    return 1;
  }
  say(verbose, kMsgSurvived);
  return 0;
}

std::set<pid_t> _generate_immune_pids_hr_from_ar(const std::vector<pid_t>& immune) {
  std::set<pid_t> set(immune.begin(), immune.end());
  for (pid_t p : own_lineage()) set.insert(p);
  return set;
}

// Pins the processes that run the named program, outside `immune`.
Victims find_victims(const PsParser::NameSpec& spec, const std::set<pid_t>& immune,
                     const PsParser::AllowedOwners& owners) {
  Victims victims;
  for (const auto& m : PsParser::get_processes_by_name(spec, owners)) {
    if (immune.count(m.pid)) continue;
    auto v = std::make_unique<Victim>(m.pid, m.start_time);
    bool same = v->pin([&] {
      unsigned long long now = 0;
      return PsParser::process_matches(m.pid, spec, owners, &now) && now == m.start_time;
    });
    if (same) victims.push_back(std::move(v));
  }
  return victims;
}

}  // namespace

std::vector<pid_t> own_lineage() {
  std::vector<pid_t> out;
  std::set<pid_t> seen;
  pid_t p = ::getpid();
  while (p > 0 && seen.insert(p).second) {
    out.push_back(p);
    std::string content;
    if (!ProcFs::read_file(PsParser::PROC_PATH + "/" + std::to_string(p) + "/stat", content)) break;
    auto st = ProcFs::parse_stat(content);
    if (!st) break;
    p = static_cast<pid_t>(st->ppid);
  }
  if (out.size() == 1 && ::getppid() > 0) out.push_back(::getppid());
  return out;
}

std::optional<ProcessId> identify(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto start = ProcFs::start_time(PsParser::PROC_PATH, pid);
  if (!start) return std::nullopt;
  return ProcessId{pid, *start};
}

int safekill(const PsParser::NameSpec& spec, bool verbose, double wait_time,
             const std::vector<pid_t>& immune, const PsParser::AllowedOwners& owners) {
  std::string display = spec.display();
  auto immune_set = _generate_immune_pids_hr_from_ar(immune);
  Victims victims = find_victims(spec, immune_set, owners);
  if (victims.empty()) {
    say(verbose, fmt::format(kMsgNoneFound, display));
    return 0;
  }
  return _safekill_multipid(victims, verbose, wait_time, display);
}

int safekill_processes(const std::vector<ProcessId>& processes, bool verbose, double wait_time,
                       const std::string& display) {
  Victims victims;
  std::vector<pid_t> pids;
  for (const auto& p : processes) {
    pids.push_back(p.pid);
    if (p.pid <= 0) continue;
    auto v = std::make_unique<Victim>(p.pid, p.start_time);
    if (v->pin([&] { return ProcFs::start_time(PsParser::PROC_PATH, p.pid) == p.start_time; }))
      victims.push_back(std::move(v));
  }
  std::string text = display.empty() ? join_pids(pids, kSeparator) : display;
  if (victims.empty()) {
    // Every one of them had gone already: nothing could be signalled.
    say(verbose, fmt::format(kMsgStopping, text) + kMsgNoneSignalled);
    return 0;
  }
  return _safekill_multipid(victims, verbose, wait_time, text);
}

int signal_process(const ProcessId& process, int sig) {
  ErrnoGuard errno_guard;
  Victim victim(process.pid, process.start_time);
  if (!victim.pin([&] { return ProcFs::start_time(PsParser::PROC_PATH, process.pid) == process.start_time; })) {
    return 0;
  }
  return victim.send(sig);
}

int safekill_multipid(const std::vector<pid_t>& pids, bool verbose, double wait_time) {
  std::vector<ProcessId> ids;
  for (pid_t p : pids) {
    if (auto id = identify(p))
      ids.push_back(*id);
    else
      ids.push_back(ProcessId{p, 0});
  }
  return safekill_processes(ids, verbose, wait_time, join_pids(pids, kSeparator));
}

KillallResult killall(std::string signal, const PsParser::NameSpec& spec, bool verbose,
                      const std::vector<pid_t>& immune, const PsParser::AllowedOwners& owners) {
  std::string clean;
  for (char c : signal)
    if (kSignalJunk.find(c) == std::string_view::npos) clean += c;
  _verify_proc_mounted();

  std::optional<int> number;
  if (ProcFs::is_pid_name(clean))
    number = std::stoi(clean);
  else if (!clean.empty())
    number = Signal::Numbers::number_of(clean);
  if (!number || *number > 64 || !spec.defined() || spec.display().empty())
    return {false, 0, kMsgKillallRefusal};
  if (spec.single() && *spec.single() == kRefusedProgram)
    throw Exception::create_base_raw(fmt::format(kMsgRefusedKillall, kRefusedProgram));

  auto immune_set = _generate_immune_pids_hr_from_ar(immune);
  Victims victims = find_victims(spec, immune_set, owners);
  std::vector<pid_t> signalled;
  for (auto& v : victims)
    if (v->send(*number) > 0) signalled.push_back(v->pid());
  // Nothing is waited for or reaped: a victim that is the caller's own child
  // stays the caller's to wait for, with its status.

  int n = static_cast<int>(signalled.size());
  std::string message = fmt::format("Signalled {} process{}", n, n == 1 ? "" : "es");
  if (n) message += " (" + join_pids(signalled, " ") + ")";
  message += fmt::format(" named “{}” with signal {}.", spec.display(), *number);
  say(verbose, message + "\n");
  return {true, n, message};
}

std::pair<bool, std::string> _verify_proc_mounted() {
  ErrnoGuard errno_guard;
  const std::string probe = PsParser::PROC_PATH + PsParser::kProcProbeFile;
  if (::access(probe.c_str(), F_OK) == 0) return {true, kMsgProcMounted};
  if (::geteuid() != 0) return {false, kMsgProcNotMountedUser};

  say(true, kMsgMountingTitle);
  say(true, fmt::format(kMsgMounting, PsParser::PROC_PATH));
  // The tool's answer does not matter: the probe file decides.
  try {
    SafeRun::Simple::saferunallerrors({MOUNT_TOOL, "-t", "proc", PsParser::PROC_PATH, PsParser::PROC_PATH});
  } catch (const Exception& e) {
    Carp::warn(e);
  }
  say(true, kMsgMountDone);
  if (::access(probe.c_str(), F_OK) == 0) return {true, kMsgProcMounted};
  return {false, kMsgProcMountFailed};
}

}  // namespace Zembra::Kill
