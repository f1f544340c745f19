// Zembra::SafeRun::FdIo: the descriptor-level pieces that the runners share.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace Zembra::SafeRun::FdIo {

// Seconds on the monotonic clock.  Async-signal-safe.
double monotonic_now() noexcept;
// Switches O_NONBLOCK on; throws IO::FcntlError.
void set_nonblocking(int fd);
// Writes all of data, waiting for writability at most `limit` seconds per
// wait (0: no limit).  Retries EINTR only.  Throws IO::WriteError (length =
// bytes left) on an error or when a wait expires.
void write_all(int fd, std::string_view data, double limit = 0);
// Closes fd when it is >= 0 and sets it to -1; returns the close result.
int close_fd(int& fd);
// A pipe with both ends close-on-exec and above 2 (so that wiring a
// child's 0, 1 and 2 never overwrites one, even when ours are closed);
// throws IO::FcntlError naming the pipe.
void make_pipe(int fds[2]);
// `fd` moved above 2 (close-on-exec) when it is 0, 1 or 2; -1 on failure
// (errno set, fd closed).
int above_stdio(int fd);
// Whether our child `pid` has ended, left unreaped so that its pid (and
// the number of the group it leads) is not given to another process
// meanwhile; with `block` it waits for that.  Unset when it is not ours to
// wait for.  Retries EINTR.
std::optional<bool> ended_unreaped(pid_t pid, bool block);
// Waits for child `pid` to end, at most `limit` seconds (unset: without
// limit).  Returns its wait status once reaped, or unset when the limit
// passed first.  Retries EINTR.  A reaped child no longer counts among the
// runs in flight.
std::optional<int> wait_child(pid_t pid, std::optional<double> limit);

}  // namespace Zembra::SafeRun::FdIo
