// Zembra::Destruct: tells destructors whether the process is in its
// teardown, the phase after the run has ended in which the objects still
// alive are destroyed in no useful order.  Guards (Zembra::Finally,
// Zembra::Alarm) and the configuration guard skip their work then.
//
// The teardown flag is set by the one exit path of the command
// (begin_teardown, called by main once the run has returned or an
// ExitRequest reached it) and, as a fallback, when std::exit starts running
// the handlers registered with atexit.  Once set it stays set.
#pragma once

#include <string>
#include <typeinfo>

namespace Zembra::Destruct {

// 1 once the process is in its teardown, else 0.
int in_global_destruction();
// 1 when the process is in its teardown and runs the restart command (and
// is not under the test harness), else 0.
int in_dangerous_global_destruction();

// The exit path: from now on the process is in its teardown.
void begin_teardown();
// The restart command marks itself at its start (its self-check module).
void mark_restart_command();
// Test binaries mark themselves; in_dangerous_global_destruction is then 0.
void mark_test_harness(bool on = true);

// Name of the teardown phase, as the warnings show it.
inline constexpr const char* kDestructPhase = "DESTRUCT";

// Base for debugging object lifetimes: an object of a class derived from
// DestroyDetector<Derived> that is destroyed during teardown warns with the
// pid, the program and its class; with _DEBUG on, every destruction warns
// with the class and the phase.
inline bool _DEBUG = false;

void _destroy_detected(const char* mangled_class_name) noexcept;

template <typename Derived>
class DestroyDetector {
 public:
  ~DestroyDetector() { _destroy_detected(typeid(Derived).name()); }
};

// The current phase word ("RUN" or kDestructPhase).
const char* current_phase();

}  // namespace Zembra::Destruct
