// Zembra::Binaries::Rpm: the rpm tool, its lock policy (everything but
// queries takes the RPM lock, shared with yum and dnf) and its queries with
// their parsers.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkgr/role_cmd.h"

namespace Zembra::Binaries {

using TextMap = std::map<std::string, std::string>;

class Rpm : public Role::Cmd {
 public:
  static inline std::vector<std::string> CANDIDATES = {"/usr/bin/rpm", "/bin/rpm"};
  static constexpr const char* kLockName = "rpm_pkg_tools.lock";
  // rpm's transaction lock, a write record lock that a transaction holds
  // while it runs.  Not the database's own files: every reader (a query, a
  // package daemon) holds those open, and rpm itself does not wait for them.
  static inline std::vector<Role::ToolLock> LOCK_FILES = {{"/var/lib/rpm/.rpm.lock", Role::LockKind::Fcntl}};
  static constexpr const char* kQuery = "-q";
  static constexpr const char* kQueryOptions[] = {"--nodigest", "--noplugins", "--nosignature"};
  static constexpr const char* kFormatOption = "--queryformat";
  // The version as dnf shows it: with the epoch when the package has one.
  static constexpr const char* kFormat = "%{NAME} %|EPOCH?{%{EPOCH}:}|%{VERSION}-%{RELEASE}\n";
  static constexpr const char* kFormatArch = "%{NAME}.%{ARCH} %|EPOCH?{%{EPOCH}:}|%{VERSION}-%{RELEASE}\n";
  // Put before the format for a query of several names: the package's
  // name, architecture, epoch (empty when none), version and release.
  static constexpr const char* kIdentitySep = "~@~";
  static constexpr const char* kIdentity = "~@~%{NAME}~@~%{ARCH}~@~%|EPOCH?{%{EPOCH}}|~@~%{VERSION}~@~%{RELEASE}~@~";
  // Every installed package; only without names (with names, -a would make
  // them glob patterns).
  static constexpr const char* kAllMatching = "-a";
  static constexpr const char* kNoManifest = "--nomanifest";
  static constexpr const char* kFile = "-f";
  static constexpr const char* kWhatRequires = "--whatrequires";
  // rpm's own listing of a package, each line marked as an answer.
  static constexpr const char* kWhatRequiresFormat = "--queryformat=~@~%{NAME}-%{VERSION}-%{RELEASE}.%{ARCH}\n";
  static constexpr const char* kWhatProvides = "--whatprovides";
  static constexpr const char* kNameFormat = "--queryformat=%{NAME}\n";
  static constexpr const char* kNothingProvides = "no package provides";
  static constexpr const char* kRequires = "-R";
  static constexpr const char* kChangelogFormat =
      "# %{NAME}\n[* %{CHANGELOGTIME:day} %{CHANGELOGNAME}\n%{CHANGELOGTEXT}\n\n]";
  static constexpr const char* kList = "-l";
  static constexpr const char* kPackageFile = "-p";
  static constexpr const char* kScripts = "--scripts";
  static constexpr const char* kObsoletes = "--obsoletes";
  static constexpr const char* kAll = "-a";
  static constexpr const char* kVerify = "-V";
  static constexpr const char* kNoMtime = "--nomtime";
  // The signature line: rpm 4.16 and later sign the header only
  // (RSAHEADER, DSAHEADER); older signers also wrote SIGPGP or SIGGPG.
  static constexpr const char* kSignatureFormat =
      "--queryformat=%|DSAHEADER?{%{DSAHEADER:pgpsig}}:{%|RSAHEADER?{%{RSAHEADER:pgpsig}}:{"
      "%|SIGGPG?{%{SIGGPG:pgpsig}}:{%|SIGPGP?{%{SIGPGP:pgpsig}}:{(none)}|}|}|}|\n";
  // Checks a package file's digests and signatures against the keys that
  // rpm's keyring holds (rpmkeys --checksig); a failed check, a missing
  // key among them, ends with a non-zero status and says "NOT OK".
  static constexpr const char* kCheckSig = "-K";
  static constexpr const char* kCheckSigFailed = "NOT OK";
  static constexpr const char* kImport = "--import";
  static constexpr const char* kInstallWords[] = {"-U", "--replacepkgs", "--replacefiles", "--oldpackage"};
  static constexpr const char* kErase = "-e";
  static constexpr const char* kNoDeps = "--nodeps";
  static constexpr const char* kFieldSep = "|~|";
  static constexpr const char* kRecordSep = "|~~|\n";
  static constexpr const char* kDetailTags[] = {"NAME", "EPOCH", "VERSION", "RELEASE", "ARCH", "SUMMARY", "URL"};
  static constexpr const char* kRequirePlaceholder = "0";
  // What rpm prints instead of a file list for a package without files.
  static constexpr const char* kNoFiles = "(contains no files)";
  static constexpr const char* kNamesSep = ", ";
  static constexpr const char* kNoRpm = "No rpm tool is installed.";
  static constexpr const char* kNotOwned = "No package owns the file(s): {}";
  static constexpr const char* kNotInstalled = "The package(s) are not installed: {}";
  static constexpr const char* kNoNames = "{} needs at least one name.";
  static constexpr const char* kKeyImportFailed = "The package keys could not be imported: {} {}";
  static constexpr const char* kSignedByPrefix = "Key ID ";
  // How rpm starts the lines it logs (warnings, errors) among its answers.
  static constexpr const char* kLogPrefixes[] = {"warning: ", "error: ", "fatal error: "};

  using Role::Cmd::Cmd;
  std::string class_name() const override { return "Zembra::Binaries::Rpm"; }
  std::string bin_path() const override;
  std::vector<Role::ToolLock> locks_to_wait_for() const override { return LOCK_FILES; }
  std::optional<std::string> lock_to_hold() const override { return std::string(kLockName); }
  bool needs_lock(const std::vector<std::string>& words) const override;

  TextMap query(const std::vector<std::string>& names);
  TextMap installed_packages(const std::vector<std::string>& names);
  TextMap get_version(const std::vector<std::string>& names);
  int has_rpm(const std::string& name);
  std::map<std::string, std::optional<std::string>> qR(const std::vector<std::string>& names);
  TextMap what_owns(const std::vector<std::string>& files);
  TextMap what_owns_no_errors(const std::vector<std::string>& files);
  std::optional<std::vector<std::string>> what_requires(const std::string& capability);
  std::optional<std::string> what_provides(const std::string& capability);
  std::vector<TextMap> what_provides_with_details(const std::string& capability);
  std::optional<TextMap> get_package_requires(const std::string& name);
  std::map<std::string, std::map<std::string, std::vector<std::string>>> changelog(
      const std::vector<std::string>& names);
  std::optional<std::vector<std::string>> list_files_from_package_path(const std::string& path);
  std::optional<std::vector<std::string>> list_files_from_installed_package(const std::string& name);
  std::optional<TextMap> get_rpm_scripts(const std::vector<std::string>& names);
  std::vector<std::string> installed_obsoletes();
  int verify_package(const std::string& name, const std::optional<std::string>& file);
  bool package_file_is_signed_by_zembra(const std::string& path);
  int add_repo_keys(const std::vector<std::string>& keys);
  void install_or_upgrade_from_file(const std::vector<std::string>& paths);
  std::string remove_packages_nodeps(const std::vector<std::string>& names);

  std::vector<std::string> _q() const;
  // The format option and its text: each package's identity, then its
  // fields.
  std::vector<std::string> _f() const;
  std::string _get_format_string() const { return with_arch_suffix() ? kFormatArch : kFormat; }
  static TextMap _format_query_response(const std::string& output);
  // Each name answered under the name asked for (NAME,
  // NAME-[EPOCH:]VERSION[-RELEASE], each with .ARCH), read against the
  // identities kIdentity prints; with `as_printed`, under the key that
  // `parse` gives the line.  A line without an identity is no answer.
  static TextMap _parse_identified(const std::string& output, const std::vector<std::string>& names,
                                   TextMap (*parse)(const std::string&), bool as_printed);
  // Q, F and the names (none: every installed package), answered through
  // `parse` under the names asked for (under the printed names without
  // names or with the architecture suffix).
  TextMap _asked_versions(const std::vector<std::string>& names, TextMap (*parse)(const std::string&));
  static TextMap _parse_get_version(const std::string& output);
  static bool _is_log_line(std::string_view line);
  static std::string _without_log_lines(const std::string& output);
  TextMap _what_owns(const std::vector<std::string>& files, bool raise);
  static std::map<std::string, std::map<std::string, std::vector<std::string>>> _parse_changelog(
      const std::string& output);
  static std::vector<TextMap> _parse_details(const std::string& output);
  static std::vector<std::string> _split_file_list(const std::string& output);
  static int _parse_verify(const std::string& name, const std::optional<std::string>& file,
                           const std::string& output);
};

}  // namespace Zembra::Binaries
