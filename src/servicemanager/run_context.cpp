/*
 * Keeps the run's state in file-local variables without locks, so concurrent use needs ordering
 * from outside.
 */
#include "servicemanager/run_context.h"

#include <unistd.h>

#include <stdexcept>

#include "servicemanager/restart_library.h"

namespace Zembra::ServiceManager::RunContext {

namespace {
std::vector<std::string> g_argv;
std::string g_program_name;
// Separate from g_ppid because -1 is itself a kept answer, not a sign that nothing was read.
bool g_have_ppid = false;
pid_t g_ppid = -1;
RestartLibrary* g_library = nullptr;
}  // namespace

std::vector<std::string>& argv() { return g_argv; }

const std::string& program_name() { return g_program_name; }
void set_program_name(std::string name) { g_program_name = std::move(name); }

pid_t take_parent_pid() {
  pid_t p = ::getppid();
  // getppid gives 0 for a parent outside the pid namespace; it is kept as -1, so parent_is_init is
  // false.
  g_ppid = p > 0 ? p : -1;
  g_have_ppid = true;
  return g_ppid;
}

pid_t parent_pid() {
  if (!g_have_ppid) take_parent_pid();
  return g_ppid;
}

void reset_parent_pid() { g_have_ppid = false; }

void set_parent_pid(pid_t ppid) {
  g_ppid = ppid;
  g_have_ppid = true;
}

bool parent_is_init() { return parent_pid() == 1; }

RestartLibrary& restart_library() {
  if (!g_library) throw std::logic_error("The restart library is not installed.");
  return *g_library;
}

bool has_restart_library() { return g_library != nullptr; }

// The previous pointer is dropped without a delete, and the new object must outlive its use here.
void set_restart_library(RestartLibrary* library) { g_library = library; }

}  // namespace Zembra::ServiceManager::RunContext
