// Zembra::Services::Command: command lines that name a service but belong
// to something else (the log watcher's workers, the mail-access server's
// helper processes, the per-service start and stop commands, the panel's
// own scripts, and a few fixed tools).  The running check refuses such a
// process as proof that the service runs.
//
// It lives beside the process checks because the running check below the
// service registry uses it.
#pragma once

#include <string_view>

namespace Zembra::Services::Command {

// 1 when the command line is to be ignored, else 0.
int should_ignore_this_command(std::string_view cmdline);

}  // namespace Zembra::Services::Command
