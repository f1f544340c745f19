// Zembra::Proc::Bin: the executable path of a process.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace Zembra::Proc::Bin {

// Second link tried when the executable link cannot be read.
inline constexpr const char* kSecondLink = "file";

// The target of /proc/PID/exe (or of the second link), cut at its first
// white-space character (which drops the kernel's " (deleted)" mark).  ""
// for an empty pid, a pid that is not all digits, or when neither link can
// be read.
std::string getbin(std::string_view pid);
std::string getbin(pid_t pid);

}  // namespace Zembra::Proc::Bin
