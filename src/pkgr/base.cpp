/*
 * Builds the shared queries on the virtual ones, so a back-end that overrides
 * get_version_for_packages, what_owns or what_provides also changes these answers.
 */
#include "pkgr/base.h"

#include <fmt/format.h>

#include "errors/exception.h"

namespace Zembra::Pkgr {

std::string Base::name() const { throw Exception::create_base_raw(kNoName); }

std::optional<std::string> Base::get_package_version(const std::string& package) {
  VersionMap versions = get_version_for_packages({package});
  // The lookup needs the exact name passed in; a missing key and an empty version both count as
  // not installed.
  auto it = versions.find(package);
  if (it == versions.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::string Base::what_package_owns_this_file(const std::string& file) {
  Record owners = what_owns({file});
  return owners.empty() ? std::string() : owners.begin()->first;
}

int Base::is_capability_available(const std::optional<std::string>& capability) {
  if (!capability) return 0;
  auto p = what_provides(*capability);
  // A provider text of "0" gives 0, like an unset or empty one.
  return p && !p->empty() && *p != "0" ? 1 : 0;
}

void Base::_not_supported(const std::string& function) const {
  throw Exception::create_base_raw(fmt::format(kNotSupported, function, name()));
}

}  // namespace Zembra::Pkgr
