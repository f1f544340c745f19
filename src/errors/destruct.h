// Zembra::Destruct: tells destructors whether the process is in its
// teardown, the phase after the run has ended in which the objects still
// alive are destroyed in no useful order.  Guards (Zembra::Finally,
// Zembra::Alarm) and the configuration guard skip their work then.
//
// The teardown flag is set by begin_teardown, which every way out of the
// process calls before the statics go: the command's main_entry on every
// return (main then returns, and the objects with static storage are
// destroyed), and the terminate handler that Zembra::Carp installs.  Once
// set it stays set.
//
// A handler registered with atexit when this module is initialised sets it
// too, but it is no more than a fallback for a std::exit that bypasses
// those ways out: std::exit runs the atexit handlers and the destructors of
// objects with static storage in reverse order of registration, so the
// handler runs before the destruction of the statics that were built
// before it, and after the destruction of every function-local static and
// every object of a later-initialised module, which therefore see no
// teardown.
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
