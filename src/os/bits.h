// Zembra::OSSys::Bits: integer limits of this platform (x86-64).
#pragma once

#include <cstdint>

namespace Zembra::OSSys::Bits {

inline constexpr int64_t MAX_32_BIT_SIGNED = 2147483647;
inline constexpr uint64_t MAX_32_BIT_UNSIGNED = 4294967295ULL;
inline constexpr int64_t MAX_64_BIT_SIGNED = 9223372036854775807LL;
inline constexpr uint64_t MAX_64_BIT_UNSIGNED = 18446744073709551615ULL;
inline constexpr int64_t MAX_NATIVE_SIGNED = MAX_64_BIT_SIGNED;
inline constexpr uint64_t MAX_NATIVE_UNSIGNED = MAX_64_BIT_UNSIGNED;

// The native integer width.
inline constexpr int getbits() { return 64; }

}  // namespace Zembra::OSSys::Bits
