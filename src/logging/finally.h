// Zembra::Finally: a scope guard that runs its queued functions, in order,
// when it is destroyed in the process that created it.
//
//   Zembra::Finally cleanup{[&] { ::unlink(tmp.c_str()); }};
//   ...
//   cleanup.skip();   // success: nothing to undo
//
// A function that throws is reported through Zembra::Carp::warn and the
// rest still run; functions that a running one adds run too.  Destroyed in
// a forked child it does nothing.  Destroyed during process teardown it
// runs nothing and writes a fatal-level log entry naming the program and
// the place where the guard was created.
#pragma once

#include <sys/types.h>

#include <deque>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace Zembra {

class Finally {
 public:
  using Fn = std::function<void()>;

  Finally();
  explicit Finally(Fn fn);
  Finally(std::initializer_list<Fn> fns);
  ~Finally();

  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

  // Appends to the queue, starting a new one after skip.  An empty function
  // raises InvalidParameter.
  void add(Fn fn);
  // Removes the whole queue; the guard then does nothing.
  void skip();

  pid_t pid() const { return pid_; }
  bool has_queue() const { return todo_.has_value(); }
  size_t queued() const { return todo_ ? todo_->size() : 0; }
  // Sanitised stack trace of the place of creation.
  std::string _from() const;

 private:
  void run_queue() noexcept;

  pid_t pid_;
  std::optional<std::deque<Fn>> todo_;
  std::vector<void*> from_;  // frames of the place of creation
};

}  // namespace Zembra
