// Zembra::Binaries::Debian::DpkgQuery: the dpkg-query tool (it never locks)
// and its installed-version query.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkgr/role_debian.h"

namespace Zembra::Binaries::Debian {

class DpkgQuery : public Role::Debian {
 public:
  static inline std::string BIN_PATH = "/usr/bin/dpkg-query";
  static constexpr const char* kShow = "-W";
  static constexpr const char* kFormatOption = "--showformat=";
  static constexpr const char* kEndOfOptions = "--";
  // The state as ${db:Status-Abbrev} prints it: the wanted-state letter, the
  // status letter and the error flag (blank, or R for reinstall required).
  // A package is installed when its status letter says so, whatever it is
  // wanted to become (held: "hi", to be removed: "ri") and whatever the flag.
  static constexpr std::string_view kWantedLetters = "uihrp";
  static constexpr char kInstalledStatus = 'i';
  static constexpr std::string_view kErrorFlags = " R";
  static constexpr const char* kFormatHead = "${Package}";
  static constexpr const char* kFormatArch = ":${Architecture}";
  static constexpr const char* kFormatTail = " ${Version} ${db:Status-Abbrev}\n";
  // Lines with these texts are the tool's complaints, not packages.
  static constexpr const char* kNoPackagesFound = "no packages found matching";
  static constexpr const char* kToolPrefix = "dpkg-query:";

  using Role::Debian::Debian;
  std::string class_name() const override { return "Zembra::Binaries::Debian::DpkgQuery"; }
  std::string bin_path() const override { return BIN_PATH; }

  // Package name to installed version; names that are not installed are absent.
  std::map<std::string, std::string> query(const std::vector<std::string>& names);
  std::string _get_format_string() const;
  // True for the state of an installed package ("ii", "hi", "iiR", ...);
  // trailing blanks may be missing.
  static bool is_installed_state(std::string_view state);
  static std::map<std::string, std::string> _format_query_response(const std::string& output);
};

}  // namespace Zembra::Binaries::Debian
