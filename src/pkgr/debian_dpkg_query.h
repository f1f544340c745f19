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
  // A package is installed when its files are unpacked and it has been
  // configured at least once: installed (i), and waiting for triggers to run
  // (t: triggers-pending) or for another package's triggers (W:
  // triggers-awaited), as dpkg and apt count it; whatever it is wanted to
  // become (held: "hi", to be removed: "ri") and whatever the flag.
  static constexpr std::string_view kWantedLetters = "uihrp";
  static constexpr std::string_view kInstalledStatus = "itW";
  static constexpr std::string_view kErrorFlags = " R";
  // Every line names the package with its architecture ("libc6:amd64"), so
  // that an answer is keyed by the name asked for, NAME or NAME:ARCH.
  static constexpr const char* kFormat = "${Package}:${Architecture} ${Version} ${db:Status-Abbrev}\n";
  static constexpr char kArchSeparator = ':';
  // Joins the versions of one name installed for several architectures.
  static constexpr const char* kVersionsSeparator = ", ";
  // Lines with these texts are the tool's complaints, not packages.
  static constexpr const char* kNoPackagesFound = "no packages found matching";
  static constexpr const char* kToolPrefix = "dpkg-query:";

  using Role::Debian::Debian;
  std::string class_name() const override { return "Zembra::Binaries::Debian::DpkgQuery"; }
  std::string bin_path() const override { return BIN_PATH; }

  // The name asked for (NAME or NAME:ARCH) to the installed version; names
  // that are not installed are absent.  A name installed for several
  // architectures gets their versions, each once, joined.  With the
  // architecture suffix every installed architecture has its own key,
  // NAME:ARCH.
  std::map<std::string, std::string> query(const std::vector<std::string>& names);
  std::string _get_format_string() const;
  // The names among NAMES that ask for PACKAGE of ARCH ("bash",
  // "bash:amd64"), or the package's own name when none does (no names:
  // every package).
  static std::vector<std::string> _asked_names(const std::vector<std::string>& names, const std::string& package,
                                               const std::string& arch);
  // The versions found per name asked for and architecture: a later line of
  // one architecture replaces an earlier one; the entry of a name holds the
  // texts of its architectures, each once, joined.
  class Versions {
   public:
    void add(const std::string& key, const std::string& arch, const std::string& text);
    std::map<std::string, std::string> map() const;

   private:
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> found_;
  };
  // True for the state of an installed package ("ii", "hi", "iiR", ...);
  // trailing blanks may be missing.
  static bool is_installed_state(std::string_view state);
  static std::map<std::string, std::string> _format_query_response(const std::string& output,
                                                                   const std::vector<std::string>& names = {},
                                                                   bool with_arch = false);
};

}  // namespace Zembra::Binaries::Debian
