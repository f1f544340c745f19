// Zembra::ForkAsync: runs code in a forked child and returns the child's
// pid at once; the child's exit status tells success (0) or failure (the
// errno of the failure, or DEFAULT_ERROR_CODE; an ExitRequest's status).
// A failing child reports its error on standard error unless quiet.  The child leaves with _exit
// after flushing, so the parent's guards and buffers do nothing twice.
#pragma once

#include <sys/types.h>

#include <exception>
#include <functional>
#include <string>

namespace Zembra::ForkAsync {

inline constexpr int DEFAULT_ERROR_CODE = 127;
// 1: a failed child prints nothing.
extern bool quiet;
// 1: a failed child's error is not passed to the warning handler but
// printed plainly on standard error.
extern bool no_warn;

// Throws the IO::ForkError kind when fork fails.
pid_t do_in_child(std::function<void()> code);
pid_t do_in_child_quiet(std::function<void()> code);

// Reports a child's error.
void _print(const std::string& message);
// The text and the exit code for a failure caught in a child.
std::string _error_text(const std::exception_ptr& error);
int _error_exit_code(const std::exception_ptr& error, int errno_at_failure);
// Flushes the standard streams and leaves at once.
[[noreturn]] void _exit_child(int code);

}  // namespace Zembra::ForkAsync
