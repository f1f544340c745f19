// Zembra::LogCheck: the panel's log directory must exist (and, on request,
// be writable) before a service is started.
#pragma once

#include <string>
#include <string_view>

namespace Zembra::LogCheck {

inline std::string log_dir = "/usr/local/zembra/logs";
inline constexpr std::string_view kProbeName = ".svcbounce_logcheck";
inline constexpr std::string_view kProbeText = "svcbounce log check probe";
static_assert(kProbeText.size() == 25);

// Returns when the log directory exists; otherwise throws a base-kind
// Zembra::Exception naming the program and the directory.
void logcheck();
// logcheck, then writes and removes a probe file (never through a symbolic
// link); throws naming the program, the directory and the error when the
// probe cannot be written.  The probe is removed in every case.
void logcheck_writable();

}  // namespace Zembra::LogCheck
