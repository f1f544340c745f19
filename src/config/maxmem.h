// Zembra::Maxmem: the floor of the memory limit that services get, in MiB:
// 4096 x (1 + whole part of hosted user domains / 10000).
#pragma once

#include <functional>

namespace Zembra::Maxmem {

inline constexpr long kBaseMiB = 4096;
inline constexpr long kDomainsPerStep = 10000;

// How many user domains the server hosts (the user-domains count; tests
// put their own); a failure (throw) counts as 1.
extern std::function<long()> domain_counter;

long minimum();
long default_();  // the same as minimum
long _count_domains();

}  // namespace Zembra::Maxmem
