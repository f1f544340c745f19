#include "errors/destruct.h"

#include <cxxabi.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "errors/carp.h"

namespace Zembra::Destruct {

namespace {

std::atomic<bool> g_teardown{false};
std::atomic<bool> g_restart_command{false};
std::atomic<bool> g_test_harness{false};

void mark_at_exit() { g_teardown = true; }

// The fallback for a std::exit that bypasses begin_teardown.  It runs in
// reverse order of registration among the static destructors: after the
// function-local statics and the statics of modules initialised later have
// already been destroyed (without seeing the teardown), before those built
// earlier.  See the header.
[[maybe_unused]] const int g_registered = [] { return std::atexit(mark_at_exit); }();

std::string demangle(const char* mangled) {
  int status = 0;
  char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = (status == 0 && d) ? d : mangled;
  std::free(d);
  return out;
}

}  // namespace

int in_global_destruction() { return g_teardown ? 1 : 0; }

int in_dangerous_global_destruction() {
  if (g_test_harness) return 0;
  return (in_global_destruction() && g_restart_command) ? 1 : 0;
}

void begin_teardown() { g_teardown = true; }
void mark_restart_command() { g_restart_command = true; }
void mark_test_harness(bool on) { g_test_harness = on; }

const char* current_phase() { return in_global_destruction() ? kDestructPhase : "RUN"; }

void _destroy_detected(const char* mangled) noexcept {
  try {
    int saved = errno;
    std::string name = demangle(mangled);
    if (_DEBUG) Carp::warn(fmt::format("Destroying {} in phase {}", name, current_phase()));
    if (in_global_destruction()) {
      Carp::warn(fmt::format("Process {} ({}) destroyed {} during teardown", ::getpid(),
                             program_invocation_name ? program_invocation_name : "", name));
    }
    errno = saved;
  } catch (...) {
  }
}

}  // namespace Zembra::Destruct
