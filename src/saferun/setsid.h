// Zembra::Sys::Setsid: detaches the rest of the calling code from the
// caller's session and terminal by the double fork: fork, a new session
// in the child, fork again; only the grandchild goes on.
//
// Without keep_parent the calling process leaves at once with status 0
// (through _exit after flushing: none of its code or clean-up runs a second
// time beside the detached work).  With keep_parent it waits for the middle
// process, which waits for the grandchild and ends as the grandchild ended:
// with its exit code, or killed by the same signal.  A failed setsid or
// second fork is reported on standard error by the middle process, which
// then ends with the error number as its exit code: the caller's code never
// runs in the middle process.  The working directory, the file-creation
// mask and the descriptors are left as they are.
#pragma once

#include <sys/types.h>

namespace Zembra::Sys::Setsid {

inline constexpr long SETSID = 112;

struct Options {
  bool keep_parent = false;
};

// In the calling process (keep_parent only): the middle process's pid;
// last_child_status() then holds its wait status.  In the grandchild: 0.
// A failed first fork raises IO::ForkError in the caller.
pid_t full_daemonize(Options options = {});

// The setsid call and the second fork (tests put failing ones in place).
extern long (*_setsid_call)();
extern pid_t (*_second_fork)();

}  // namespace Zembra::Sys::Setsid
