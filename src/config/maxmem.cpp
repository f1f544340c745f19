/*
 * Turns the domain count into a memory floor that grows in whole steps.
 */
#include "config/maxmem.h"

#include "config/load_user_domains_count.h"

namespace Zembra::Maxmem {

std::function<long()> domain_counter = Config::LoadUserDomains::Count::countuserdomains;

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
  // An empty domains file counts as -1 and is taken as 0; 25000 domains give 4096 * (1 + 2) =
  // 12288.
  if (domains < 0) domains = 0;
  return kBaseMiB * (1 + domains / kDomainsPerStep);
}

long default_() { return minimum(); }

}  // namespace Zembra::Maxmem
