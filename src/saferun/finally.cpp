/*
 * Runs queued cleanup functions, oldest first, when the guard is destroyed. The queue is optional:
 * skip() unsets it and so disarms the guard, and add() arms it again. At global destruction the
 * functions are not run; a message with the creation trace goes to standard error instead.
 */
#include "saferun/finally.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "errors/carp.h"
#include "errors/destruct.h"
#include "errors/exception.h"
#include "errors/exit_request.h"

namespace Zembra {

namespace {

constexpr std::string_view kTeardownMessage = "{}: a cleanup guard was still armed at process teardown; created at:\n";

// Writes the fatal-level entry of a guard left armed at teardown.
void teardown_entry(const std::string& text) {
  std::string line = text;
  if (line.empty() || line.back() != '\n') line += '\n';
  ssize_t r = ::write(2, line.data(), line.size());
  (void)r;
}

}  // namespace

Finally::Finally() : pid_(::getpid()), todo_(std::deque<Fn>{}), from_(Carp::safe_longmess("Guard", 2)) {}

Finally::Finally(Fn fn) : Finally() { add(std::move(fn)); }

// The delegated constructor has finished by now, so if add throws on an empty function, the
// destructor still runs the ones queued before it.
Finally::Finally(std::initializer_list<Fn> fns) : Finally() {
  for (const Fn& f : fns) add(f);
}

void Finally::add(Fn fn) {
  if (!fn) throw Exception::create("InvalidParameter", "A cleanup guard needs a function, not an empty one.", {});
  if (!todo_) todo_.emplace();
  todo_->push_back(std::move(fn));
}

void Finally::skip() { todo_.reset(); }

Finally::~Finally() {
  // A forked child inherits a copy of the guard; the pid check leaves the cleanup to the process
  // that created it.
  if (::getpid() != pid_ || !todo_) return;
  if (Destruct::in_global_destruction()) {
    int saved = errno;
    try {
      teardown_entry(
          fmt::format(fmt::runtime(kTeardownMessage), program_invocation_name ? program_invocation_name : "") + from_);
    } catch (...) {
      // The fatal entry throws by design; it is not passed on from here.
    }
    errno = saved;
    return;
  }
  run_queue();
}

void Finally::run_queue() noexcept {
  int saved = errno;
  while (todo_ && !todo_->empty()) {
    // The function leaves the queue before it is called. It may therefore add more functions,
    // which run in this same loop.
    Fn fn = std::move(todo_->front());
    todo_->pop_front();
    try {
      fn();
    } catch (const Exception& e) {
      // Warning may throw as well, and an exception leaving this noexcept function would terminate
      // the process.
      try { Carp::warn(e); } catch (...) {}
    } catch (const ExitRequest& e) {
      try { Carp::warn(fmt::format("A cleanup function asked to exit with status {}; ignored.", e.status)); } catch (...) {}
    } catch (const std::exception& e) {
      try { Carp::warn(std::string_view(e.what())); } catch (...) {}
    } catch (...) {
      try { Carp::warn(std::string_view("A cleanup function failed.")); } catch (...) {}
    }
  }
  errno = saved;
}

}  // namespace Zembra
