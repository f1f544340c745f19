// Zembra::OS::All: the per-distribution classes as data.  A class is a
// table of OS properties with a parent; a property a class does not hold is
// looked up in its parent.  The chain:
//
//   Zembra::OS::Linux                  generic facts of any Linux
//   ├─ Zembra::OS::Apt                 the Debian family (apt, dpkg)
//   │  ├─ Zembra::OS::Debian  → Debian12
//   │  └─ Zembra::OS::Ubuntu  → Ubuntu22, Ubuntu24
//   └─ Zembra::OS::Rpm                 the RPM families (yum/dnf, rpm)
//      └─ Zembra::OS::Rhel    → Rhel8, Rhel9, Almalinux8, Almalinux9,
//         │                     Rocky8, Rocky9, Centos7
//         └─ Zembra::OS::Armorlinux → Armorlinux8, Armorlinux9
//
// A release without a table of its own (Debian 13 while the newest table is
// Debian12) is served by its distribution's family class, found by the
// release file's ID and then its ID_LIKE, holding the values of one of the
// family's tables: the nearest at or below its major (RHEL 7 and CloudLinux
// 7 take CentOS 7's, yum and the terminal for rpm), else the oldest; a
// release without a version (Debian sid) the newest.  A distribution that no
// family knows gets Zembra::OS::Linux, whose package back-end is the one
// whose database the host has (dpkg's, else rpm's).
//
// String values may hold {distro}, {major}, {minor} and {build}: the
// instance's fields are put in when the property is asked.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/value.h"

namespace Zembra::OS {

struct DistroClass {
  std::string name;             // "Zembra::OS::Ubuntu22"
  const DistroClass* parent;    // nullptr for Zembra::OS::Linux
  std::map<std::string, Data::Value, std::less<>> properties;

  // The class's own value or its nearest ancestor's; nullptr when none holds it.
  const Data::Value* find(std::string_view property) const;
};

namespace All {

inline constexpr std::string_view kClassPrefix = "Zembra::OS::";
inline constexpr std::string_view kLinuxClass = "Zembra::OS::Linux";

// The class of that full name, or nullptr.
const DistroClass* find_class(std::string_view name);
const DistroClass& linux_class();
// The class that serves the release `major` ("" for none) without a table
// of the distribution whose class-name part is `distro` ("Debian"): named
// as its family class, answering with the values of the table chosen as
// above and is_supported 0; nullptr for a distribution without supported
// releases.
const DistroClass* family_class(std::string_view distro, std::string_view major = {});
// The host's package database that the generic class's back-end follows:
// while it exists the back-end is apt's, else yum's.
inline std::string DPKG_DATABASE = "/var/lib/dpkg/status";
// The placeholder of a value that says which of the two the host has.
inline constexpr std::string_view kHostBackend = "{host_backend}";
// The full names of all classes.
std::vector<std::string> class_names();
// (distribution class-name part, major version) of every supported release.
const std::vector<std::pair<std::string, int>>& supported_distros();

}  // namespace All
}  // namespace Zembra::OS
