// The process's last wait status: what the capturing shortcuts, the
// fork-and-return call and the daemonising routine leave for their caller
// to read (-1 when no program was run).
#pragma once

namespace Zembra::SafeRun {

int last_child_status();
void set_last_child_status(int status);

}  // namespace Zembra::SafeRun
