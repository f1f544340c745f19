// Zembra::SafeRun::InFlight: the children of the runners that are running
// right now, so that a command ended by a signal can end them before it
// goes (a run must never outlive the command that started it).
//
// The program runner enters the child of every run (with its process group
// when the run has one of its own) while it runs, the runner of short
// programs for their output its child likewise, the fork-and-return helper
// its child while it works.  Detached launches are never entered: a started
// daemon outlives the command on purpose.
//
// The table is fixed in size and made of lock-free atomics, so that a
// signal handler may read it; an entry counts only in the process that made
// it (a forked child inherits the table, never the entries).
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace Zembra::SafeRun::InFlight {

// Seats in the table; runs nest only through a fork-and-return child that
// runs a program itself, so a few are plenty.  A run that finds no free
// seat still runs, unlisted.
inline constexpr int kSeats = 16;

// Enters the child `pid` (with `group`, the process group it leads too);
// answers the seat, or -1 when none was free.
int enter(pid_t pid, bool group) noexcept;
// Leaves the seat that enter() gave (-1: nothing).
void leave(int seat) noexcept;
// Clears the child `pid` from the seats of this process, which stay taken
// until they are left: called as the child is reaped, so that a handler
// never signals a pid (or a group) that may by now be another process's.
void forget(pid_t pid) noexcept;
// Whether this process lists the child `pid` as in flight.
bool listed(pid_t pid) noexcept;

// The entered children of this process, in one guard.
class Entry {
 public:
  Entry() = default;
  Entry(pid_t pid, bool group) noexcept : seat_(enter(pid, group)) {}
  ~Entry() { leave(seat_); }
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  void reset() noexcept {
    leave(seat_);
    seat_ = -1;
  }
  void reset(pid_t pid, bool group) noexcept {
    leave(seat_);
    seat_ = enter(pid, group);
  }

 private:
  int seat_ = -1;
};

// Holds back TERM, INT and HUP while it lives (the signals that end the
// command), so that a child started meanwhile is entered before a handler
// can run; what came meanwhile is handled when it goes.  A forked child
// calls release_in_child() first (a started program gets an empty mask
// anyway).
class StartGuard {
 public:
  StartGuard() noexcept;
  ~StartGuard();
  StartGuard(const StartGuard&) = delete;
  StartGuard& operator=(const StartGuard&) = delete;
  void release_in_child() const noexcept;

 private:
  sigset_t before_;
  bool active_ = false;
};

// For a signal handler that ends the process: sends TERM to every entered
// child of this process (to its whole group when it has one), waits at most
// `grace_seconds` for them to be gone, then sends KILL to what is left.
// Entered children that have ended are reaped.  Async-signal-safe.
void end_all_from_signal_handler(double grace_seconds) noexcept;

}  // namespace Zembra::SafeRun::InFlight
