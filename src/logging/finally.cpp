#include "logging/finally.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "errors/carp.h"
#include "errors/destruct.h"
#include "errors/exception.h"
#include "errors/exit_request.h"
#include "logging/debug.h"

namespace Zembra {

namespace {

constexpr std::string_view kTeardownMessage = "{}: a cleanup guard was still armed at process teardown; created at:\n";

}  // namespace

Finally::Finally() : pid_(::getpid()), todo_(std::deque<Fn>{}), from_(capture_stack_frames(2)) {}

Finally::Finally(Fn fn) : Finally() { add(std::move(fn)); }

Finally::Finally(std::initializer_list<Fn> fns) : Finally() {
  for (const Fn& f : fns) add(f);
}

void Finally::add(Fn fn) {
  if (!fn) throw Exception::create("InvalidParameter", "A cleanup guard needs a function, not an empty one.", {});
  if (!todo_) todo_.emplace();
  todo_->push_back(std::move(fn));
}

void Finally::skip() { todo_.reset(); }

std::string Finally::_from() const { return Carp::sanitize_longmess("Guard\n" + render_stack_trace(from_)); }

Finally::~Finally() {
  if (::getpid() != pid_ || !todo_) return;
  if (Destruct::in_global_destruction()) {
    int saved = errno;
    try {
      Debug::log_die(
          fmt::format(fmt::runtime(kTeardownMessage), program_invocation_name ? program_invocation_name : "") + _from());
    } catch (...) {
      // The fatal level throws; it is not passed on from a destructor.
    }
    errno = saved;
    return;
  }
  run_queue();
}

void Finally::run_queue() noexcept {
  int saved = errno;
  while (todo_ && !todo_->empty()) {
    Fn fn = std::move(todo_->front());
    todo_->pop_front();
    try {
      fn();
    } catch (const Exception& e) {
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
