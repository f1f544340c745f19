/*
 * Forks, runs a function in the child and turns the way it ends into an exit status. The parent
 * gets the pid back with errno unchanged, while the child always leaves through _exit_child and
 * never returns into the caller's code. An ExitRequest supplies its own status; other exceptions
 * are printed unless quiet and mapped to a nonzero code.
 */
#include "saferun/fork_async.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

#include "errors/carp.h"
#include "errors/exception.h"
#include "errors/exit_request.h"

namespace Zembra::ForkAsync {

bool quiet = false;
bool no_warn = false;

void _print(const std::string& message) {
  if (!no_warn) {
    // The warning handler puts it on standard error with its frame.
    Carp::warn(message);
    return;
  }
  std::string text = message;
  if (text.empty() || text.back() != '\n') text += '\n';
  // Pending standard output goes out first so that the message appears after it.
  std::fflush(stdout);
  std::cout.flush();
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(2, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string _error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Exception& e) {
    return e.to_string();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "The child process failed with an unknown error.";
  }
}

int _error_exit_code(const std::exception_ptr& error, int errno_at_failure) {
  int code = 0;
  try {
    std::rethrow_exception(error);
  } catch (const Exception& e) {
    code = e.error_number();
  } catch (...) {
  }
  if (code == 0) code = errno_at_failure;
  // An exit status holds 8 bits, so 256 would reach the parent as 0 and look like success. Error
  // number 0 with errno 2 gives 2; 300 gives the default.
  if (code <= 0 || code > 255) code = DEFAULT_ERROR_CODE;
  return code;
}

// _exit skips atexit handlers and static destructors, which belong to the parent, and flushes
// nothing, so the streams are flushed by hand.
void _exit_child(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(code);
}

namespace {

pid_t fork_and_run(std::function<void()>& code, bool be_quiet) {
  int saved_errno = errno;
  // Output still buffered at the fork would be copied into the child and written twice.
  std::fflush(nullptr);
  std::cout.flush();
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    errno = saved_errno;
    throw Exception::create("IO::ForkError", {{"error", std::to_string(err)}});
  }
  if (pid > 0) {
    errno = saved_errno;
    return pid;
  }
  try {
    code();
  } catch (const ExitRequest& request) {
    _exit_child(request.status);
  } catch (...) {
    // errno is read before printing or flushing can change it.
    int err = errno;
    auto error = std::current_exception();
    if (!be_quiet) _print(_error_text(error));
    _exit_child(_error_exit_code(error, err));
  }
  _exit_child(0);
}

}  // namespace

pid_t do_in_child(std::function<void()> code) { return fork_and_run(code, quiet); }
pid_t do_in_child_quiet(std::function<void()> code) { return fork_and_run(code, true); }

}  // namespace Zembra::ForkAsync
