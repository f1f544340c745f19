// Zembra::ServiceManager::RunContext: the process-wide state of one run of
// the restart command that the service object reads: the argument list,
// the program name, the parent pid taken once at the start of the run, and
// the restart library that the service object calls back into.
//
// The restart library (src/svcbounce) sits above the service object; it
// installs itself here (set_restart_library) before a service object is
// built, so this area never includes a header of the restart library.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace Zembra::ServiceManager {

class RestartLibrary;

namespace RunContext {

// The command's argument list (without the program name).  The command
// appends option words to it; the option parser swaps it for the length of
// one parse.
std::vector<std::string>& argv();

// The name under which the process was started, directory part included.
const std::string& program_name();
void set_program_name(std::string name);

// The parent pid of the run, read once (the first call, or
// take_parent_pid) and kept: a caller that exits mid-way does not turn the
// run into one started by init.  -1 when none can be had.
pid_t parent_pid();
// Reads the parent pid now and keeps it; returns it.
pid_t take_parent_pid();
// For tests: forget the kept value (the next parent_pid reads it anew), or
// set a value of the test's choosing.
void reset_parent_pid();
void set_parent_pid(pid_t ppid);

// True when the parent of the run is init (pid 1).
bool parent_is_init();

// The restart library of the run; throws std::logic_error when none was
// installed.
RestartLibrary& restart_library();
bool has_restart_library();
// Installs (or with nullptr removes) the restart library; not owned.
void set_restart_library(RestartLibrary* library);

}  // namespace RunContext
}  // namespace Zembra::ServiceManager
