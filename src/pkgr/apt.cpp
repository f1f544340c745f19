/*
 * Answers questions about Debian packages and changes them by running the package tools and
 * reading their text output. A typical query refuses arguments that look like options, runs one
 * command through a binary_ accessor and passes the output to a _parse_ method that works on text
 * alone. File lists, maintainer scripts and changelogs are read from disk instead. Between calls
 * the object keeps its tool objects, the with_arch_suffix switch and the provides table, which is
 * filled at most once.
 */
#include "pkgr/apt.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "errors/exception.h"
#include "fileutils/slurper.h"
#include "pkgr/debian_apt_mark.h"
#include "pkgr/gpg.h"
#include "pkgr/text.h"
#include "data/pattern.h"
#include "pkgr/role_debian.h"

namespace Zembra::Pkgr {

using Binaries::Role::CmdResult;
using Binaries::Role::refuse_option_like;
namespace Deb = Binaries::Debian;

namespace {

constexpr const char* kEnd = "--";

// Puts "--" between the command words and the names, so that a name is not read as an option:
// {"remove"} with {"bash"} gives remove -- bash.
std::vector<std::string> words_with(std::vector<std::string> words, const std::vector<std::string>& names) {
  words.emplace_back(kEnd);
  words.insert(words.end(), names.begin(), names.end());
  return words;
}

// A package name that may become part of a path under the package database.
void refuse_unsafe_package_name(const std::string& package) {
  static const auto ok = Pattern::compile_flags(R"(\A[a-z0-9][a-z0-9+.\-]*(?::[a-z0-9\-]+)?\z)", "u");
  if (!ok.search(package) || package.find("..") != std::string::npos)
    throw Exception::create("InvalidParameter", {{"name", "package"}, {"value", package}});
}

bool is_plain_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The text of a gzip-compressed file (a plain one is read as it is); nothing
// when it cannot be read.
std::optional<std::string> read_gzip(const std::string& path) {
  gzFile f = ::gzopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  std::string out;
  char buf[65536];
  int n = 0;
  while ((n = ::gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  // gzread gives 0 at the end and -1 on an error, so text read before an error is dropped instead
  // of being returned as if complete.
  bool ok = n == 0;
  ::gzclose(f);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace

// The tool object is made on first use and kept with this object, so later calls share it. The
// accessors below work the same way.
Deb::Dpkg& Apt::binary_dpkg() {
  if (!_dpkg) _dpkg = std::make_unique<Deb::Dpkg>();
  return *_dpkg;
}
Deb::DpkgQuery& Apt::binary_dpkg_query() {
  if (!_dpkg_query) _dpkg_query = std::make_unique<Deb::DpkgQuery>();
  return *_dpkg_query;
}
Deb::Apt& Apt::binary_apt() {
  if (!_apt) _apt = std::make_unique<Deb::Apt>();
  return *_apt;
}
Deb::AptCache& Apt::binary_apt_cache() {
  if (!_apt_cache) _apt_cache = std::make_unique<Deb::AptCache>();
  return *_apt_cache;
}

int Apt::is_installed(const std::string& package) {
  refuse_option_like({package}, "package");
  // The format prints just the state, so the output lines go straight to is_installed_state().
  CmdResult r = binary_dpkg_query().cmd(words_with({kShow, std::string(kFormatOption) + kStatusFormat}, {package}));
  if (r.status != 0) return 0;
  // One line per installed architecture of the name: any installed one counts.
  for (const auto& line : split_lines(r.output))
    if (Deb::DpkgQuery::is_installed_state(line)) return 1;
  return 0;
}

// Line "ii  bash 5.2 amd64" gives bash the version 5.2, or 5.2 with kArchSeparator and amd64 when
// with_arch is set. The first three characters are the state. One package may fill several keys,
// because _asked_names() gives the names under which the caller asked for it.
VersionMap Apt::_parse_installed(const std::string& output, bool with_arch, const std::vector<std::string>& names) {
  Deb::DpkgQuery::Versions out;
  for (const auto& line : split_lines(output)) {
    // "STATE NAME VERSION ARCH"; the tool's complaints and packages in any
    // state but installed give no entry.
    if (line.size() < 3 || !Deb::DpkgQuery::is_installed_state(std::string_view(line).substr(0, 3))) continue;
    // The limit of 5 leaves room for a field after the architecture, so trailing text does not
    // stick to f[3].
    auto f = split_ws(line, 5);
    if (f.size() < 4) continue;
    for (const auto& key : Deb::DpkgQuery::_asked_names(names, f[1], f[3]))
      out.add(key, f[3], with_arch ? f[2] + kArchSeparator + f[3] : f[2]);
  }
  return out.map();
}

VersionMap Apt::installed_packages(const std::vector<std::string>& packages) {
  refuse_option_like(packages, "package");
  CmdResult r =
      binary_dpkg_query().cmd(words_with({kShow, std::string(kFormatOption) + kInstalledListFormat}, packages));
  // A name that the database does not know fails the run but hides nothing.
  return _parse_installed(r.output, with_arch_suffix, packages);
}

VersionMap Apt::get_version_for_packages(const std::vector<std::string>& packages) {
  return installed_packages(packages);
}

// installed_packages() reads the switch from the object, so it is raised only for this call. The
// guard puts back the earlier value, not false, and does so when the query throws too.
VersionMap Apt::get_version_with_arch_suffix(const std::vector<std::string>& packages) {
  const bool previous = with_arch_suffix;
  with_arch_suffix = true;
  Finally restore{[this, previous] { with_arch_suffix = previous; }};
  return get_version_for_packages(packages);
}

VersionMap Apt::query(const std::vector<std::string>& packages) { return binary_dpkg_query().query(packages); }

// Maps each owning package to its version, or to "0" when none is found. The first file without an
// owner ends the whole call with an exception, so no partial record is returned.
Record Apt::what_owns(const std::vector<std::string>& files) {
  Record out;
  for (const auto& file : files) {
    auto owners = binary_dpkg().owners(file);
    if (owners.empty()) throw Exception::create_base_raw(fmt::format(kNotOwned, file));
    // A package that owns several of the files has its version looked up once.
    for (const auto& owner : owners)
      if (!out.count(owner)) out[owner] = get_package_version(owner).value_or("0");
  }
  return out;
}

// Same record as what_owns(), but a lookup without an answer gives an empty record instead of an
// exception.
Record Apt::what_owns_no_errors(const std::vector<std::string>& files) {
  Record out;
  auto owners = binary_dpkg().what_owns_files_no_errors(files);
  if (!owners) return out;
  for (const auto& owner : *owners)
    if (!out.count(owner)) out[owner] = get_package_version(owner).value_or("0");
  return out;
}

// Reads the first "Depends:" line only, so when the output describes several versions the first
// one with such a line counts. No line at all gives an empty record, which keeps nullopt for a
// failed command in get_package_requires().
std::optional<Record> Apt::_parse_requires(const std::string& output, const std::string& package) {
  Record out;
  std::string depends;
  bool found = false;
  for (const auto& line : split_lines(output)) {
    if (line.starts_with("Depends:")) {
      depends = trim(line.substr(8));
      found = true;
      break;
    }
  }
  if (!found) return out;
  for (const auto& entry : split_on(depends, ", ")) {
    if (entry.empty() || entry.front() == '<') continue;
    std::string name = entry;
    std::string rule = "0";
    // "libc6 (>= 2.34)" splits into libc6 and "(>= 2.34)", and the rule ends up as ">= 2.34". An
    // entry without a space keeps the rule "0".
    if (entry.find(' ', 1) != std::string::npos) {
      auto parts = split_ws(entry, 2);
      name = parts[0];
      std::string rest = parts.size() > 1 ? parts[1] : "";
      static const auto open = Pattern::compile_flags(R"(\A\(\s*)", "u");
      static const auto close = Pattern::compile_flags(R"(\s*\)\z)", "u");
      if (auto m = open.find(rest)) rest.erase(0, m->second);
      // Searched after the opening bracket is gone, because the position must fit the shortened
      // string.
      if (auto m = close.find(rest)) rest.erase(m->first);
      rule = rest;
    }
    if (name == package) continue;
    out[name] = rule;
  }
  return out;
}

std::optional<Record> Apt::get_package_requires(const std::string& package) {
  refuse_option_like({package}, "package");
  CmdResult r = binary_apt_cache().cmd(words_with({Deb::AptCache::kShow}, {package}));
  if (r.status != 0) return std::nullopt;
  return _parse_requires(r.output, package);
}

std::vector<std::string> Apt::_parse_rdepends(const std::string& output) {
  // "NAME", "Reverse Depends:", then one indented line per dependent package
  // ("  |alt" marks an alternative).
  std::vector<std::string> out;
  // The queried package's own name stands before the header and must not be taken for a dependent
  // package.
  bool in_list = false;
  static const auto header = Pattern::compile_flags("^Reverse Depends:", "u");
  for (const auto& line : split_lines(output)) {
    if (header.search(line)) {
      in_list = true;
      continue;
    }
    if (!in_list) continue;
    std::string name = trim(line);
    if (!name.empty() && name.front() == '|') name.erase(0, 1);
    auto fields = split_ws(name);
    if (!fields.empty()) out.push_back(fields[0]);
  }
  return out;
}

std::vector<std::string> Apt::what_requires(const std::string& capability) {
  refuse_option_like({capability}, "capability");
  std::vector<std::string> words(std::begin(kRdepends), std::end(kRdepends));
  CmdResult r = binary_apt_cache().cmd(words_with(words, {capability}));
  // A failed command gives the same empty list as a package on which nothing depends.
  if (r.status != 0) return {};
  return _parse_rdepends(r.output);
}

// "libc6 (>= 2.34), adduser" gives libc6 the rule ">= 2.34" and adduser no value. Lines of all
// packages asked for go into one map, where a later entry for the same name replaces the earlier
// one.
std::map<std::string, std::optional<std::string>> Apt::_parse_dependencies(const std::string& output) {
  std::map<std::string, std::optional<std::string>> out;
  static const auto comma = Pattern::compile_flags(R"(\s*,\s*)", "u");
  static const auto rule = Pattern::compile_flags(R"(^ (.+) \s+ \( ( [^)]+ ) \) )", "ux");
  for (const auto& line : split_lines(output)) {
    std::string rest = line;
    while (!rest.empty()) {
      std::string entry;
      if (auto at = comma.find(rest)) {
        entry = rest.substr(0, at->first);
        // The separator is removed with the entry, so the rest gets shorter on each pass and the
        // loop ends. Empty entries from doubled commas are skipped below.
        rest.erase(0, at->first + at->second);
      } else {
        entry = rest;
        rest.clear();
      }
      if (entry.empty()) continue;
      if (auto m = rule.match(entry))
        out[*(*m)[1]] = *(*m)[2];
      else
        out[entry] = std::nullopt;
    }
  }
  return out;
}

std::map<std::string, std::optional<std::string>> Apt::get_packages_dependencies(
    const std::vector<std::string>& packages) {
  refuse_option_like(packages, "package");
  CmdResult r =
      binary_dpkg_query().cmd(words_with({kShow, std::string(kFormatOption) + kDependencyFormat}, packages));
  if (r.status != 0) return {};
  return _parse_dependencies(r.output);
}

std::vector<std::string> Apt::_parse_contents(const std::string& output) {
  std::vector<std::string> out;
  for (const auto& line : split_lines(output)) {
    // The path is the sixth field, and the limit of 6 keeps spaces inside it.
    auto f = split_ws(line, 6);
    if (f.size() < 6) continue;
    std::string file = f[5];
    // "./usr/bin/foo" becomes "/usr/bin/foo". Directories end in a slash and are left out, so the
    // list holds no bare folders.
    if (file.starts_with('.')) file.erase(0, 1);
    if (file.ends_with('/') || file.empty()) continue;
    out.push_back(file);
  }
  return out;
}

std::optional<std::vector<std::string>> Apt::list_files_from_package_path(const std::string& path) {
  refuse_option_like({path}, "path");
  CmdResult r = binary_dpkg().cmd({kContents, kEnd, path});
  if (r.status != 0) return std::nullopt;
  return _parse_contents(r.output);
}

// Tells whether the package's files in the database carry no architecture in their names. That
// holds when an installed entry has a Multi-Arch value other than "same": "ii foreign" gives true,
// "ii same" gives false.
bool Apt::_has_unqualified_info(const std::string& package) {
  refuse_option_like({package}, "package");
  // dpkg reads NAME:ARCH itself: NAME:all is an `all` package, another
  // architecture of NAME is not installed.
  CmdResult r = binary_dpkg_query().cmd(words_with({kShow, std::string(kFormatOption) + kMultiArchFormat}, {package}));
  if (r.status != 0) return false;
  for (const auto& line : split_lines(r.output)) {
    auto f = split_ws(line);
    // The second letter of the state is the current status; n means not installed, so "un" is
    // passed over.
    if (f.empty() || f[0].size() < 2 || f[0][1] == 'n') continue;
    if (f.size() < 2 || f[1] != "same") return true;
  }
  return false;
}

// Tries the list named exactly as asked, then one of two fallbacks. For NAME:ARCH it takes the
// list of plain NAME, but only if _has_unqualified_info() confirms that this list belongs to the
// architecture asked for. For a plain NAME it gathers the lists of its architectures. The result
// is nullopt when no lines were found.
std::optional<std::vector<std::string>> Apt::list_files_from_installed_package(const std::string& package) {
  refuse_unsafe_package_name(package);
  std::vector<std::string> lists;
  const std::string plain = fmt::format(fmt::runtime(FILE_LIST_PATTERN), package);
  const size_t colon = package.find(kArchSeparator);
  if (is_plain_file(plain)) {
    lists.push_back(plain);
  } else if (colon != std::string::npos) {
    const std::string own = fmt::format(fmt::runtime(FILE_LIST_PATTERN), package.substr(0, colon));
    if (is_plain_file(own) && _has_unqualified_info(package)) lists.push_back(own);
  } else {
    // A Multi-Arch "same" package keeps one list per architecture.
    const auto qualified = Pattern::compile_flags("\\A" + Pattern::quote(package) + kArchQualifier + "\\.list\\z", "u");
    auto entries = Slurper::read_dir(INFO_DIR);
    // Sorting makes the order of the files independent of the order in which the directory is
    // read.
    std::sort(entries.begin(), entries.end());
    for (const auto& entry : entries) {
      if (!qualified.search(entry)) continue;
      // The last 5 characters are ".list", which FILE_LIST_PATTERN adds again.
      const std::string list = fmt::format(fmt::runtime(FILE_LIST_PATTERN), entry.substr(0, entry.size() - 5));
      if (is_plain_file(list)) lists.push_back(list);
    }
  }
  // The lines of the lists, each path once (architectures share some).
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& list : lists)
    for (auto& line : split_lines(Slurper::read(list)))
      if (seen.insert(line).second) out.push_back(std::move(line));
  if (out.empty()) return std::nullopt;
  return out;
}

// Finds one package that supplies a capability. A name with a slash is treated as a file and
// looked up by owner. Otherwise an installed package of that very name wins, and only then is the
// provides table built from the full status listing. Packages changed after that do not alter the
// table here.
std::optional<std::string> Apt::what_provides(const std::string& capability) {
  if (auto it = provides_cache.find(capability); it != provides_cache.end()) return it->second;
  refuse_option_like({capability}, "capability");
  if (capability.find('/') != std::string::npos) {
    CmdResult r = binary_dpkg().cmd({Deb::Dpkg::kSearch, kEnd, capability});
    if (r.status != 0) return std::nullopt;
    auto owners = Deb::Dpkg::_owners(r.output);
    if (owners.empty()) return std::nullopt;
    return owners.front();
  }
  if (is_installed(capability) == 1) return capability;
  if (provides_parsed) return std::nullopt;
  CmdResult r = binary_dpkg_query().cmd({kStatusListing});
  if (r.status != 0) return std::nullopt;
  static const auto package_line = Pattern::compile_flags(R"(^Package:\s+([\.\-\+a-z0-9]+))", "u");
  static const auto provides_line = Pattern::compile_flags(R"(^Provides:\s+(\S.+))", "u");
  static const auto capability_name = Pattern::compile_flags(R"(^([\.\-\+a-z0-9]+)\b)", "u");
  // Depends on the Package line coming before the Provides line of the same record. After
  // "Package: mawk", the line "Provides: awk" stores awk with mawk; if a later package provides
  // awk too, it replaces mawk.
  std::string current;
  for (const auto& line : split_lines(r.output)) {
    if (auto m = package_line.match(line)) {
      current = *(*m)[1];
    } else if (auto p = provides_line.match(line)) {
      for (const auto& part : split_on(*(*p)[1], ", "))
        if (auto c = capability_name.match(part)) provides_cache[*(*c)[1]] = current;
    }
  }
  // Set only after a complete read, so a failed listing is tried again on the next call.
  provides_parsed = true;
  if (auto it = provides_cache.find(capability); it != provides_cache.end()) return it->second;
  return std::nullopt;
}

std::vector<Record> Apt::what_provides_with_details(const std::string& capability) {
  refuse_option_like({capability}, "capability");
  std::vector<Record> out;
  std::string owners = binary_dpkg().whatprovides(capability).value_or("");
  for (const auto& part : split_on(owners, ", ")) {
    std::string name = trim(part);
    // A name beginning with a hyphen could be read as an option by the next command. Names without
    // a record are left out of the result.
    if (name.empty() || name.front() == '-') continue;
    if (auto record = binary_apt_cache().show(name)) out.push_back(*record);
  }
  return out;
}

// Walks the text with the last header as state: entry lines go under its version, and further
// indented lines extend the latest entry. Header "foo (1:2.3-4~u12)" gives version 1:2.3-4,
// without the ~u12 suffix. Results are added to out, so one map can collect several packages.
void Apt::_parse_changelog(const std::string& package, const std::string& text, ChangelogMap& out) {
  static const auto header = Pattern::compile_flags(R"(^\s*(\S+)\s+\(((?:[0-9]+:)?[0-9a-zA-Z.-]+)~u[0-9]+\))", "u");
  static const auto dot_line = Pattern::compile_flags(R"(^\s+\.)", "u");
  static const auto entry = Pattern::compile_flags(R"(^\s+[\*\-]\s+(.*)$)", "u");
  static const auto lead = Pattern::compile_flags(R"(^\s+)", "u");
  std::optional<std::string> header_package, version;
  bool header_matches = false;
  for (const auto& line : split_lines(text)) {
    if (auto m = header.match(line)) {
      header_package = *(*m)[1];
      version = *(*m)[2];
      // The header names the package as a pattern; one that does not compile names none.
      try {
        header_matches = Pattern::compile_flags(*header_package, "u").search(package);
      } catch (const Exception&) {
        header_matches = false;
      }
      continue;
    }
    if (!line.starts_with(Binaries::Role::Cmd::kSeparator)) continue;
    // Lines before the first recognised header, or under a header whose name does not fit the
    // package, belong to no entry.
    if (!version || !header_matches) continue;
    if (dot_line.search(line)) continue;
    if (auto m = entry.match(line)) {
      // "  * Add a check" is stored as "Add a check"; the marker may also be a hyphen.
      out[package][*version].push_back(*(*m)[1]);
      continue;
    }
    auto pkg = out.find(package);
    if (pkg == out.end()) continue;
    auto ver = pkg->second.find(*version);
    if (ver == pkg->second.end() || ver->second.empty()) continue;
    std::string more = line;
    // A continuation line has its indent cut to one separator, so the joined entry reads as a
    // single line of text.
    if (auto m = lead.find(more)) more.replace(0, m->second, std::string(1, Binaries::Role::Cmd::kSeparator));
    ver->second.back() += more;
  }
}

ChangelogMap Apt::changelog(const std::vector<std::string>& packages) {
  ChangelogMap out;
  for (const auto& package : packages) {
    refuse_unsafe_package_name(package);
    const std::string file = fmt::format(fmt::runtime(CHANGELOG_PATTERN), package);
    // A package without a changelog file gets no key at all, which is not an error.
    if (!is_plain_file(file)) continue;
    _parse_changelog(package, read_gzip(file).value_or(""), out);
  }
  return out;
}

std::optional<Record> Apt::get_package_scripts(const std::vector<std::string>& packages) {
  auto entries = Slurper::read_dir(INFO_DIR);
  // Scripts of one package are appended to a single string, so the sorted order decides how that
  // text reads.
  std::sort(entries.begin(), entries.end());
  static const auto skip = Pattern::compile_flags(R"(\.(?:md5sums|list|conffiles|shlibs|triggers)$)", "u");
  static const auto split = Pattern::compile_flags(R"((^.+)\.([a-z]+)$)", "u");
  // Runs parallel to packages: pattern i belongs to name i, and the loop below relies on that
  // index.
  std::vector<Pattern> wanted;
  for (const auto& p : packages) {
    const size_t colon = p.find(kArchSeparator);
    // Where the database leaves the architecture out of the file name, a pattern for NAME:ARCH
    // would match nothing, so the part before the colon is used.
    if (colon != std::string::npos && _has_unqualified_info(p))
      wanted.push_back(Pattern::compile_flags("^" + Pattern::quote(p.substr(0, colon)) + kScriptTail, "u"));
    else
      wanted.push_back(Pattern::compile_flags("^" + Pattern::quote(p) + "(?:" + kArchQualifier + ")?" + kScriptTail, "u"));
  }
  // Each script under the name asked for: the scripts of every installed
  // architecture of NAME (libc6:amd64.postinst, libc6:i386.postinst) under NAME.
  Record out;
  for (const auto& entry : entries) {
    if (skip.search(entry)) continue;
    std::vector<const std::string*> asked;
    // All patterns are tried, because NAME and NAME:ARCH may both be asked for and each should get
    // the script.
    for (size_t i = 0; i < wanted.size(); ++i)
      if (wanted[i].search(entry)) asked.push_back(&packages[i]);
    if (asked.empty()) continue;
    // The greedy first group splits at the last dot: "libc6:amd64.postinst" gives postinst, which
    // heads the script in the result.
    auto m = split.match(entry);
    if (!m) continue;
    std::string content;
    try {
      content = Slurper::read(INFO_DIR + "/" + entry);
    } catch (const Exception&) {
      // A script that cannot be read is left out and the others are still returned.
      continue;
    }
    if (trim(content).empty()) continue;
    for (const std::string* name : asked) out[*name] += fmt::format(kScriptFrame, *(*m)[2], content);
  }
  return out;
}

int Apt::verify_package(const std::string& package, const std::optional<std::string>& file) {
  refuse_option_like({package}, "package");
  CmdResult r = binary_dpkg().cmd({kVerify, kEnd, package});
  if (r.status != 0) return Pattern::compile_flags("not installed", "ui").search(r.output) ? 1 : 0;
  std::string output = r.output;
  if (file) {
    // The path ends the tool's line, so the space before it and the $ after it keep /etc/foo from
    // matching /etc/foo.bak or /opt/etc/foo. The name is quoted because dots are common in paths.
    const auto mine = Pattern::compile_flags(" " + Pattern::quote(*file) + "$", "u");
    std::string kept;
    for (const auto& line : split_lines(output)) {
      if (!mine.search(line)) continue;
      if (!kept.empty()) kept += kLineSeparator;
      kept += line;
    }
    output = kept;
  }
  // No remaining lines means no reported differences, which answers 1.
  return trim(output).empty() ? 1 : 0;
}

bool Apt::package_file_is_signed_by_zembra(const std::string& path) {
  // The name and the presence of the file are tested first, so gpg is not started for anything
  // else.
  if (!path.ends_with(".deb") || ::access(path.c_str(), F_OK) != 0) return false;
  return Binaries::Gpg().is_file_signed_by_zembra(path);
}

// _not_supported() must not return: these methods have result types but no return statement.
int Apt::add_repo_keys(const std::vector<std::string>&) { _not_supported("add_repo_keys"); }
std::vector<std::string> Apt::installed_zembra_obsoletes() { _not_supported("installed_zembra_obsoletes"); }
int Apt::check_updates_available(const std::string&) { _not_supported("check_updates_available"); }

void Apt::install_or_upgrade_from_file(const std::vector<std::string>& paths) {
  refuse_option_like(paths, "path");
  binary_dpkg().run_or_die(words_with({kForceConfold, Deb::Dpkg::kInstall}, paths));
}

std::string Apt::remove_packages_nodeps(const std::vector<std::string>& packages) {
  // Without names there is nothing to remove, and the tool is not started.
  if (packages.empty()) return "";
  refuse_option_like(packages, "package");
  std::string ignore = kIgnoreDepends;
  for (size_t i = 0; i < packages.size(); ++i) {
    // The names are joined into one list option, where a separator inside a name would turn it
    // into two packages. This is checked before anything is run.
    if (packages[i].find(kListSeparator) != std::string::npos)
      throw Exception::create("InvalidParameter", {{"name", "package"}, {"value", packages[i]}});
    if (i) ignore += kListSeparator;
    ignore += packages[i];
  }
  // The caller gets the tool's text; the exit status is not passed on.
  return binary_dpkg().cmd(words_with({ignore, Deb::Dpkg::kRemove}, packages)).output;
}

std::string Apt::package_manager_path() {
  try {
    return binary_apt().bin();
  } catch (const std::exception&) {
    // An empty path stands for a tool that could not be found or set up.
    return "";
  }
}

ActiveLocks Apt::get_active_locks() { return Binaries::Role::Debian().get_active_locks(); }

LockHold Apt::lock_for_external_install(Logger* logger) {
  // Nothing is installed here: the command words only describe the operation for which the lock is
  // wanted, and the caller receives the hold.
  return binary_dpkg().get_lock_for_cmd(logger, {Deb::Dpkg::kInstall, kExternalInstall});
}

std::pair<int, std::string> Apt::verify_package_manager_can_install_packages(Logger*) { return {1, ""}; }

std::vector<std::string> Apt::get_version_locks(const std::vector<std::string>& packages) {
  if (packages.empty()) return {};
  auto held = Deb::AptMark().showhold();
  if (!held || held->empty()) return {};
  // A hold on a package of another architecture is listed as NAME:ARCH:
  // it holds the package NAME as well.
  std::set<std::string> set;
  for (const auto& entry : *held) {
    set.insert(entry);
    const size_t colon = entry.find(':');
    // With "libc6:i386" held, the set has both "libc6:i386" and "libc6", so a question about
    // either name finds the hold.
    if (colon != std::string::npos && colon > 0) set.insert(entry.substr(0, colon));
  }
  std::vector<std::string> out;
  // Walking the caller's list keeps its order and returns the names exactly as they were asked.
  for (const auto& p : packages)
    if (set.count(p)) out.push_back(p);
  return out;
}

// Goes on after a failure, so one bad name does not keep the others locked. The answer is 1 only
// if every hold was removed, and an empty list answers 0.
int Apt::remove_version_locks(const std::vector<std::string>& packages) {
  if (packages.empty()) return 0;
  Deb::AptMark mark;
  bool all = true;
  for (const auto& p : packages) {
    bool ok = false;
    try {
      ok = mark.unhold(p);
    } catch (const Exception&) {
      ok = false;
    }
    all = all && ok;
  }
  return all ? 1 : 0;
}

}  // namespace Zembra::Pkgr
