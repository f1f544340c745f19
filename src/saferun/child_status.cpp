/*
 * Keeps one unsynchronised int per process, 0 until it is first set.
 */
#include "saferun/child_status.h"

namespace Zembra::SafeRun {

namespace {
int g_last_status = 0;
}

int last_child_status() { return g_last_status; }
void set_last_child_status(int status) { g_last_status = status; }

}  // namespace Zembra::SafeRun
