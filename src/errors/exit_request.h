// Zembra::ExitRequest: ends the run with an exit status while every
// destructor on the way still runs.  Thrown by whatever decides that the
// run is over and caught only in main, which then marks the process
// teardown (Zembra::Destruct::begin_teardown) and returns the status.  It
// derives from nothing, so no `catch (const std::exception&)` in the run
// swallows it.
#pragma once

namespace Zembra {

struct ExitRequest {
  int status = 0;
};

[[noreturn]] inline void exit_run(int status) { throw ExitRequest{status}; }

}  // namespace Zembra
