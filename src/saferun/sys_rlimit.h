// Zembra::Sys::Rlimit: one resource limit of the process, read and written
// through the raw getrlimit and setrlimit system calls, by Linux resource
// name or number.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace Zembra::Sys::Rlimit {

// The unlimited value (the system header's RLIM_INFINITY).
inline constexpr uint64_t RLIMIT_INFINITY = UINT64_MAX;

// Resource name ("NOFILE") to Linux resource number.
const std::map<std::string, int, std::less<>>& RLIMITS();

// A resource of digits only is its own number; otherwise its name in
// RLIMITS (exact upper case).  Anything else throws InvalidParameter.
int _rlimit_to_num(std::string_view resource);

// The soft and the hard limit.  Kernel refusals raise SystemCall.
std::pair<uint64_t, uint64_t> getrlimit(std::string_view resource);
// Sets both; returns 1.
int setrlimit(std::string_view resource, uint64_t soft, uint64_t hard);

}  // namespace Zembra::Sys::Rlimit
