// Zembra::SafeRun::Sink: an output handle that is an object, not a
// descriptor (a line-callback handle, a logger stream).  The runners pass
// such a handle every piece of a child's output that they read for it.
// Zembra::SafeRun::Descriptor names an open descriptor that a child uses
// directly (its output then bypasses the parent).
#pragma once

#include <string_view>

namespace Zembra::SafeRun {

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(std::string_view data) = 0;
};

// Output that nobody needs: read (so that the child never blocks on a full
// pipe, and the run's time-outs still hold) and dropped.
class DiscardSink : public Sink {
 public:
  void write(std::string_view) override {}
};

struct Descriptor {
  int fd = -1;
  friend bool operator==(const Descriptor&, const Descriptor&) = default;
};

}  // namespace Zembra::SafeRun
