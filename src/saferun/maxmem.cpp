#include "saferun/maxmem.h"

#include <stdexcept>

namespace Zembra::Maxmem {

namespace {
// Until the user-domains count of the configuration probes is wired here,
// the count is unknown and counts as 1.
long unknown_count() { throw std::runtime_error("The user-domain count is not available."); }
}  // namespace

std::function<long()> domain_counter = unknown_count;

long _count_domains() {
  try {
    if (!domain_counter) return 1;
    return domain_counter();
  } catch (...) {
    return 1;
  }
}

long minimum() {
  long domains = _count_domains();
  if (domains < 0) domains = 0;
  return kBaseMiB * (1 + domains / kDomainsPerStep);
}

long default_() { return minimum(); }

}  // namespace Zembra::Maxmem
