/*
 * Builds rpm command lines, runs them through the base class and turns the captured text into
 * maps, lists and yes-or-no answers. Version and ownership queries share one path: _q() and _f()
 * form the words, cmd() runs them, and _parse_identified() keeps the lines that carry an identity
 * and hands their last field to a line parser passed as a function pointer. Since cmd() returns
 * both output streams as one string, the other parsers have to tell answers from messages
 * themselves. Names reach rpm after "--" and a check for option-like values. What a failed run
 * means differs by method: an exception, an empty result, nullopt, or nothing at all.
 */
#include "pkgr/rpm.h"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "errors/carp.h"
#include "errors/exception.h"
#include "pkgr/gpg.h"
#include "pkgr/text.h"
#include "data/pattern.h"

namespace Zembra::Binaries {

using Role::CmdResult;

namespace {

constexpr const char* kEnd = "--";

[[noreturn]] void croak(std::string text) { throw Exception::create_base_raw(std::move(text)); }

using Pkgr::join;

std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The check throws before any process starts. Words {A, B} with names {x, y} give {A, B, --, x,
// y}; an empty list of names still leaves the "--" at the end.
std::vector<std::string> with_names(std::vector<std::string> words, const std::vector<std::string>& names) {
  Role::refuse_option_like(names);
  words.emplace_back(kEnd);
  return cat(std::move(words), names);
}

}  // namespace

// The order of CANDIDATES is the order of preference: the first path this process may execute
// wins, and finding none throws instead of returning "".
std::string Rpm::bin_path() const {
  for (const auto& c : CANDIDATES)
    if (::access(c.c_str(), X_OK) == 0) return c;
  croak(kNoRpm);
}

// The mode is read from the first word alone, so a caller that puts another option ahead of it
// turns a plain query into a run that takes the lock.
bool Rpm::needs_lock(const std::vector<std::string>& words) const {
  if (words.empty()) return true;
  if (words.front() == kQuery) return false;
  // Verifying a package or a package file reads the database only.
  if (words.front() == kVerify || words.front() == kCheckSig) return false;
  // Listing a package file's contents.
  if (words.front() == kList && std::find(words.begin(), words.end(), kPackageFile) != words.end()) return false;
  // Whatever is not recognised above as reading counts as a change to the database.
  return true;
}

// The order of these words matters elsewhere: needs_lock() expects the mode word in front,
// get_rpm_scripts() takes the first three words, and other methods pick kQueryOptions[2] by its
// index.
std::vector<std::string> Rpm::_q() const {
  std::vector<std::string> q{kQuery};
  for (const char* o : kQueryOptions) q.emplace_back(o);
  return q;
}

// The identity goes before the wanted fields, which is what lets _parse_identified() tie each
// answer to a package.
std::vector<std::string> Rpm::_f() const { return {kFormatOption, std::string(kIdentity) + _get_format_string()}; }

// Keeps the first two words of a line and ignores the rest: "bash 5.1 extra" gives bash = 5.1.
// Lines with fewer than two words are dropped, and a repeated name keeps its last value.
TextMap Rpm::_format_query_response(const std::string& output) {
  static const auto not_installed = Pattern::compile_flags("not installed", "ui");
  TextMap out;
  for (const auto& line : Pkgr::split_lines(output)) {
    if (not_installed.search(line)) continue;
    auto f = Pkgr::split_ws(line);
    if (f.size() >= 2) out[f[0]] = f[1];
  }
  return out;
}

// Only the start of the line counts, so a file name or dependency with such text further in is
// kept.
bool Rpm::_is_log_line(std::string_view line) {
  for (const char* prefix : kLogPrefixes)
    if (line.starts_with(prefix)) return true;
  return false;
}

// Each kept line gets its newline back, so a non-empty result ends in one even if rpm's output did
// not.
std::string Rpm::_without_log_lines(const std::string& output) {
  std::string out;
  for (const auto& line : Pkgr::split_lines(output))
    if (!_is_log_line(line)) out += line + "\n";
  return out;
}

namespace {

// The identity of one package that rpm printed: the fields of kIdentity.
struct Installed {
  // These are filled by position from the split line, so their order must stay that of kIdentity.
  std::string name, arch, epoch, version, release;
};

// NAME-TAIL at the last hyphen, both parts non-empty.
std::optional<std::pair<std::string, std::string>> split_last_hyphen(const std::string& text) {
  // "bash-5.1-2" gives "bash-5.1" and "2"; "bash", "-x" and "bash-" give nothing.
  const size_t at = text.rfind('-');
  if (at == std::string::npos || at == 0 || at + 1 == text.size()) return std::nullopt;
  return std::pair{text.substr(0, at), text.substr(at + 1)};
}

// VERSION or EPOCH:VERSION; a package without an epoch has epoch 0.
bool version_is(const Installed& p, const std::string& asked) {
  // Without a colon the epoch is not compared: "2.0" accepts a package of epoch 1 and version 2.0.
  // With one, both must agree, so "0:2.0" accepts a package whose epoch is empty.
  const size_t colon = asked.find(':');
  if (colon == std::string::npos) return p.version == asked;
  return asked.substr(0, colon) == (p.epoch.empty() ? "0" : p.epoch) && p.version == asked.substr(colon + 1);
}

// The packages among `printed` that rpm -q reads `label` as, as rpm reads
// it: NAME, else NAME-VERSION, else NAME-VERSION-RELEASE; failing all three,
// the same again with the text after the last dot as the architecture.
std::vector<size_t> packages_of(const std::string& label, const std::vector<Installed>& printed) {
  // rpm reads versions and releases as patterns; such a label is left to
  // the names rpm prints.
  if (label.find_first_of("*?[]\\^$") != std::string::npos) return {};
  // Tries the three readings from the plainest on and stops at the first that hits, so a package
  // whose own name has hyphens is found by name before the name is cut up. For "gcc-c++-11.4-2"
  // the first two readings fail, and the third looks for name "gcc-c++", version "11.4" and
  // release "2".
  auto stage = [&](const std::string& text, const std::string* arch) {
    std::vector<size_t> out;
    auto pick = [&](auto&& wanted) {
      for (size_t i = 0; i < printed.size(); ++i)
        if ((!arch || printed[i].arch == *arch) && wanted(printed[i])) out.push_back(i);
    };
    pick([&](const Installed& p) { return p.name == text; });
    if (!out.empty()) return out;
    auto nv = split_last_hyphen(text);
    if (!nv) return out;
    pick([&](const Installed& p) { return p.name == nv->first && version_is(p, nv->second); });
    if (!out.empty()) return out;
    auto nvr = split_last_hyphen(nv->first);
    if (!nvr) return out;
    pick([&](const Installed& p) {
      return p.name == nvr->first && version_is(p, nvr->second) && p.release == nv->second;
    });
    return out;
  };
  // The whole label goes first, so the ".11" of an installed "python3.11" is not taken for an
  // architecture. "bash.x86_64" finds nothing this way and is then read as "bash" limited to
  // x86_64.
  auto out = stage(label, nullptr);
  const size_t dot = label.rfind('.');
  if (out.empty() && dot != std::string::npos && dot > 0 && dot + 1 < label.size()) {
    const std::string arch = label.substr(dot + 1);
    out = stage(label.substr(0, dot), &arch);
  }
  return out;
}

}  // namespace

// With as_printed the keys are those that parse() reads from each line. Otherwise they are the
// names as the caller wrote them: asking for "bash-5.1" gives an entry "bash-5.1", not "bash".
TextMap Rpm::_parse_identified(const std::string& output, const std::vector<std::string>& names,
                               TextMap (*parse)(const std::string&), bool as_printed) {
  // Only the lines that carry an identity are answers: whatever else rpm
  // says (a warning about its macros, an error about its database) is not.
  std::vector<Installed> printed;
  // Runs parallel to `printed`: index i in both is the same line, so the two must be filled
  // together.
  std::vector<std::pair<std::string, std::string>> values;
  for (const auto& line : Pkgr::split_lines(output)) {
    // The separator at the start of the line makes f[0] empty; f[1] to f[5] are the identity and
    // f[6] is the text for parse(). A line with any other number of fields is dropped.
    auto f = line.starts_with(kIdentitySep) ? Pkgr::split_on(line, kIdentitySep) : std::vector<std::string>{};
    TextMap own = f.size() == 7 ? parse(f[6]) : TextMap{};
    if (own.size() != 1) continue;
    printed.push_back(Installed{f[1], f[2], f[3], f[4], f[5]});
    values.push_back(*own.begin());
  }
  TextMap out;
  if (as_printed) {
    for (const auto& [key, value] : values) out[key] = value;
    return out;
  }
  // Every package found for a name is marked, though only the last one gives the value. If
  // "kernel" finds two versions and the first stayed unmarked, the final loop would put the first
  // version back over the second.
  std::vector<bool> keyed(printed.size(), false);
  for (const auto& name : names) {
    auto found = packages_of(name, printed);
    if (found.empty()) continue;
    for (size_t i : found) keyed[i] = true;
    out[name] = values[found.back()].second;
  }
  // What the names cannot account for stays under the name rpm prints.
  for (size_t i = 0; i < printed.size(); ++i)
    if (!keyed[i]) out[printed[i].name] = values[i].second;
  return out;
}

// The common part of query(), installed_packages() and get_version(), which differ in the line
// parser they pass and in whether they accept an empty list. An empty list asks for all packages.
TextMap Rpm::_asked_versions(const std::vector<std::string>& names, TextMap (*parse)(const std::string&)) {
  // rpm answers each name in turn, but one name may give several packages
  // (architectures, installonly versions), and it prints its warnings and
  // errors among the answers: each answer carries the package's identity,
  // read against the names as rpm reads them.
  auto words = _q();
  for (auto& w : _f()) words.push_back(std::move(w));
  if (names.empty()) words.emplace_back(kAllMatching);
  // Keying by the asked name would fold several packages found for one name into a single entry,
  // so in these two cases the printed keys stay.
  const bool as_printed = names.empty() || with_arch_suffix();
  CmdResult r = cmd(names.empty() ? words : with_names(words, names));
  // Failure discards the result only when everything was asked for. A run with names also fails
  // when just one of them is missing, so there the status is passed over and the answers found are
  // still parsed.
  if (names.empty() && r.status != 0) return {};
  return _parse_identified(r.output, names, parse, as_printed);
}

TextMap Rpm::query(const std::vector<std::string>& names) { return _asked_versions(names, &_format_query_response); }

TextMap Rpm::installed_packages(const std::vector<std::string>& names) {
  // Without names: every installed package.  A name that is not installed
  // fails the run but hides nothing.
  return _asked_versions(names, &_format_query_response);
}

// Unlike _format_query_response(), the value is all the text after the first gap: "bash 5.1 extra"
// gives bash = "5.1 extra". A line that does not split in two becomes a key with an empty value,
// which qR() reports as nullopt.
TextMap Rpm::_parse_get_version(const std::string& output) {
  static const auto not_installed = Pattern::compile_flags("^package (.+?) is not installed$", "u");
  static const auto pair = Pattern::compile_flags(R"(^(\S+?)\s+(.+?)$)", "u");
  TextMap out;
  for (const auto& line : Pkgr::split_lines(output)) {
    if (not_installed.search(line)) continue;
    if (auto m = pair.match(line))
      out[*(*m)[1]] = *(*m)[2];
    else if (!line.empty())
      out[line] = "";
  }
  return out;
}

TextMap Rpm::get_version(const std::vector<std::string>& names) {
  // _asked_versions() would take an empty list as a request for every package.
  if (names.empty()) croak(fmt::format(kNoNames, "get_version"));
  return _asked_versions(names, &_parse_get_version);
}

int Rpm::has_rpm(const std::string& name) {
  if (name.empty()) croak(fmt::format(kNoNames, "has_rpm"));
  auto m = installed_packages({name});
  auto it = m.find(name);
  // An empty version and the version "0" both count as not installed.
  return it != m.end() && !it->second.empty() && it->second != "0" ? 1 : 0;
}

// The strict form of get_version(): one missing name fails the whole call, and the keys are those
// rpm prints, not those asked for. A run that fails without any output gives an empty map.
std::map<std::string, std::optional<std::string>> Rpm::qR(const std::vector<std::string>& names) {
  if (names.empty()) croak(fmt::format(kNoNames, "qR"));
  auto words = _q();
  for (auto& w : _f()) words.push_back(std::move(w));
  words.emplace_back(kNoManifest);
  CmdResult r = cmd(with_names(words, names));
  if (r.status != 0 && !r.output.empty()) {
    // The "m" flag lets ^ and $ match at each line, since the message may stand among others. If
    // no line has this form, the error lists all the names asked for.
    auto missing = Pattern::compile_flags("^package (.+?) is not installed$", "um").all(r.output);
    croak(fmt::format(kNotInstalled, join(missing.empty() ? names : missing, kNamesSep)));
  }
  std::map<std::string, std::optional<std::string>> out;
  if (r.status != 0) return out;
  for (const auto& [name, version] : _parse_identified(r.output, names, &_parse_get_version, true))
    out[name] = version.empty() ? std::nullopt : std::optional<std::string>(version);
  return out;
}

// The result maps owning packages to versions, not files to packages, so two files of one package
// give one entry. With `raise`, a single unowned file throws even if the others have owners;
// without it, the owners found are returned.
TextMap Rpm::_what_owns(const std::vector<std::string>& files, bool raise) {
  if (files.empty()) croak(fmt::format(kNoNames, "what_owns"));
  auto words = _q();
  for (auto& w : _f()) words.push_back(std::move(w));
  words.emplace_back(kFile);
  CmdResult r = cmd(with_names(words, files));
  if (raise && r.status != 0) {
    if (!r.output.empty()) {
      auto unowned = Pattern::compile_flags("^file (.+?) is not owned by any package$", "um").all(r.output);
      if (!unowned.empty()) croak(fmt::format(kNotOwned, join(unowned, kNamesSep)));
    }
    // rpm failed without naming an unowned file, so the error lists every file asked about.
    croak(fmt::format(kNotOwned, join(files, kNamesSep)));
  }
  // The owners are the lines with an identity; what rpm says of the other
  // files, and its warnings, are not.
  return _parse_identified(r.output, {}, &_format_query_response, true);
}

TextMap Rpm::what_owns(const std::vector<std::string>& files) { return _what_owns(files, true); }
TextMap Rpm::what_owns_no_errors(const std::vector<std::string>& files) { return _what_owns(files, false); }

std::optional<std::vector<std::string>> Rpm::what_requires(const std::string& capability) {
  CmdResult r = cmd(with_names({kQuery, kWhatRequiresFormat, kWhatRequires}, {capability}));
  // nullopt means that the run failed; an empty list means that it succeeded without a usable
  // line.
  if (r.status != 0) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& line : Pkgr::split_lines(r.output))
    if (line.starts_with(kIdentitySep)) out.push_back(Pkgr::trim(line.substr(std::string_view(kIdentitySep).size())));
  return out;
}

// Uses run() because it needs the record: a failure that only says nothing provides the capability
// is an answer, nullopt, while any other goes to die_if_error().
std::optional<std::string> Rpm::what_provides(const std::string& capability) {
  if (capability.empty()) return std::nullopt;
  Role::refuse_option_like({capability}, "capability");
  auto record = run(Role::RunOptions{.args = {kQuery, kQueryOptions[2], kNameFormat, kWhatProvides, kEnd, capability}});
  std::string out = record.stdout();
  if (record.CHILD_ERROR().value_or(0) != 0) {
    if (out.starts_with(kNothingProvides)) return std::nullopt;
    record.die_if_error();
  }
  // Only the last newline goes; breaks between several providers stay in the returned string.
  if (out.ends_with('\n')) out.pop_back();
  return out;
}

std::vector<TextMap> Rpm::_parse_details(const std::string& output) {
  std::vector<TextMap> out;
  const size_t n = std::size(kDetailTags);
  for (auto piece : Pkgr::split_on(output, kRecordSep)) {
    // What rpm logs before a record ends with its own line.
    const size_t first = piece.find(kFieldSep);
    // Cuts at the last newline before the first field separator, which relies on the first tag's
    // value having no line break. "some message\nbash" followed by a separator becomes "bash" and
    // that separator.
    const size_t line_break = piece.rfind('\n', first);
    if (line_break != std::string::npos && (first == std::string::npos || line_break < first))
      piece.erase(0, line_break + 1);
    auto values = Pkgr::split_on(piece, kFieldSep);
    while (!values.empty() && values.back().empty()) values.pop_back();
    // Values are matched to tags by position, so a piece with another count is dropped whole. The
    // empty text after the last record separator ends here too.
    if (values.size() != n) continue;
    TextMap record;
    for (size_t i = 0; i < n; ++i) {
      std::string v = values[i];
      if (v.ends_with('\n')) v.pop_back();
      record[kDetailTags[i]] = v;
    }
    out.push_back(std::move(record));
  }
  return out;
}

std::vector<TextMap> Rpm::what_provides_with_details(const std::string& capability) {
  std::vector<std::string> tags;
  // Format and parser both follow kDetailTags, so a tag added there is asked for and read back in
  // the same place.
  for (const char* t : kDetailTags) tags.push_back(std::string("%{") + t + "}");
  const std::string format = join(tags, kFieldSep) + kRecordSep;
  CmdResult r = cmd(with_names({kQuery, kFormatOption, format, kWhatProvides}, {capability}));
  if (r.status != 0) return {};
  return _parse_details(r.output);
}

std::optional<TextMap> Rpm::get_package_requires(const std::string& name) {
  CmdResult r = cmd(with_names({kQuery, kRequires}, {name}));
  if (r.status != 0) return std::nullopt;
  // "bash >= 4.0" gives bash = ">= 4.0"; a bare "/bin/sh" gets the placeholder. A dependency
  // listed twice keeps its last condition.
  static const auto dep = Pattern::compile_flags(R"(^(\S+)(?: (.+))?)", "u");
  TextMap out;
  for (const auto& line : Pkgr::split_lines(_without_log_lines(r.output)))
    if (auto m = dep.match(line)) out[*(*m)[1]] = (*m)[2].value_or(kRequirePlaceholder);
  return out;
}

// Reads line by line and remembers the latest package and version headings; each entry is filed
// under that pair. Lines before the first headings are skipped, and a package without entries does
// not appear in the result.
std::map<std::string, std::map<std::string, std::vector<std::string>>> Rpm::_parse_changelog(
    const std::string& output) {
  static const auto blank = Pattern::compile_flags(R"(^\s*$)", "u");
  static const auto package_line = Pattern::compile_flags(R"(^# (\S+)$)", "u");
  // The version is what follows the last ">" and an optional hyphen. The epoch is kept and a tilde
  // suffix at the end is left out: "> - 1:5.1-2~rc1" gives "1:5.1-2".
  static const auto version_line = Pattern::compile_flags(R"(^\*.*>\s-?\s*((?:[0-9]+:)?[0-9a-zA-Z.-]+)[~A-Za-z0-9]*$)", "u");
  static const auto entry = Pattern::compile_flags(R"(^- (.*))", "u");
  static const auto more = Pattern::compile_flags(R"(^\s+(.*))", "u");
  std::map<std::string, std::map<std::string, std::vector<std::string>>> out;
  std::optional<std::string> package, version;
  for (const auto& line : Pkgr::split_lines(output)) {
    // Without this, a line of spaces would match `more` and add a stray space to the previous
    // entry.
    if (blank.search(line)) continue;
    if (auto m = package_line.match(line)) {
      package = *(*m)[1];
      continue;
    }
    if (!package) continue;
    if (auto m = version_line.match(line)) {
      version = *(*m)[1];
      continue;
    }
    if (!version) continue;
    if (auto m = entry.match(line)) {
      out[*package][*version].push_back(*(*m)[1]);
      continue;
    }
    // An indented line continues the last entry: "- Fix the" and "  build" become "Fix the build".
    // The lookups use find() because operator[] would create empty packages and versions.
    if (auto m = more.match(line)) {
      auto p = out.find(*package);
      if (p == out.end()) continue;
      auto v = p->second.find(*version);
      if (v == p->second.end() || v->second.empty()) continue;
      v->second.back() += Role::Cmd::kSeparator + *(*m)[1];
    }
  }
  return out;
}

std::map<std::string, std::map<std::string, std::vector<std::string>>> Rpm::changelog(
    const std::vector<std::string>& names) {
  return _parse_changelog(cmd(with_names(cat(_q(), {kFormatOption, kChangelogFormat}), names)).output);
}

// A run of line breaks is one cut, so blank lines between names give no empty entries:
// "/a\r\n\n/b\n" gives "/a" and "/b".
std::vector<std::string> Rpm::_split_file_list(const std::string& output) {
  std::vector<std::string> out;
  static const auto breaks = Pattern::compile_flags(R"((?:\r?\n)+)", "u");
  std::string rest = output;
  while (!rest.empty()) {
    auto at = breaks.find(rest);
    if (!at) {
      out.push_back(rest);
      break;
    }
    out.push_back(rest.substr(0, at->first));
    rest.erase(0, at->first + at->second);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  // rpm answers a package without files with a sentence, which must not pass for a file name.
  if (out.size() == 1 && out[0] == kNoFiles) out.clear();
  return out;
}

std::optional<std::vector<std::string>> Rpm::list_files_from_package_path(const std::string& path) {
  CmdResult r = cmd_but_warn_on_fail(with_names({kQuery, kList, kPackageFile, kQueryOptions[2]}, {path}));
  // nullopt is a failed run, while an empty list is a package that has no files.
  if (r.status != 0) return std::nullopt;
  return _split_file_list(_without_log_lines(r.output));
}

std::optional<std::vector<std::string>> Rpm::list_files_from_installed_package(const std::string& name) {
  CmdResult r = cmd_but_warn_on_fail(with_names({kQuery, kList}, {name}));
  if (r.status != 0) return std::nullopt;
  return _split_file_list(_without_log_lines(r.output));
}

// The output for several names does not say which script belongs to which package, so with more
// than one name the first run only shows whether there is anything to report, and each name is
// then asked for alone. Names that fail or print nothing are left out.
std::optional<TextMap> Rpm::get_rpm_scripts(const std::vector<std::string>& names) {
  if (names.empty()) return std::nullopt;
  auto q = _q();
  std::vector<std::string> head(q.begin(), q.begin() + 3);
  head.emplace_back(kScripts);
  CmdResult r = cmd(with_names(head, names));
  if (r.status == 0 && r.output.empty()) return std::nullopt;
  if (names.size() == 1) {
    if (r.status != 0) return std::nullopt;
    return TextMap{{names[0], r.output}};
  }
  TextMap out;
  for (const auto& name : names) {
    CmdResult one = cmd(with_names(head, {name}));
    if (one.status != 0 || one.output.empty()) continue;
    out[name] = one.output;
  }
  return out;
}

// Works in two queries: the first collects what the installed packages declare obsolete, the
// second asks which of those names are installed. The second fails as soon as one is not, so its
// lines are filtered and its status is not used.
std::vector<std::string> Rpm::installed_obsoletes() {
  CmdResult r = cmd({kQuery, kAll, kObsoletes});
  static const auto rule = Pattern::compile_flags(" [>=<].*", "u");
  std::set<std::string> names;
  for (auto line : Pkgr::split_lines(_without_log_lines(r.output))) {
    // Drops the version condition: "foo < 2.0" becomes "foo", and the set merges repeats.
    if (auto at = rule.find(line)) line.erase(at->first);
    line = Pkgr::trim(line);
    // A single name with a leading hyphen would make with_names() throw and lose the whole result.
    if (!line.empty() && line.front() != '-' && line.find("(none)") == std::string::npos) names.insert(line);
  }
  if (names.empty()) return {};
  CmdResult q = cmd(with_names({kQuery}, std::vector<std::string>(names.begin(), names.end())));
  static const auto missing = Pattern::compile_flags("^package .+ is not installed", "u");
  std::vector<std::string> out;
  for (const auto& line : Pkgr::split_lines(_without_log_lines(q.output)))
    if (!line.empty() && !missing.search(line)) out.push_back(line);
  std::sort(out.begin(), out.end());
  return out;
}

// Returns 1 when no difference is left to report, which includes a package that is not installed,
// and 0 otherwise. Log lines must go first, because their text would count as a difference.
int Rpm::_parse_verify(const std::string& name, const std::optional<std::string>& file, const std::string& output) {
  if (Pattern::compile_flags("package " + Pattern::quote(name) + " is not installed", "u").search(output)) return 1;
  std::string kept = _without_log_lines(output);
  if (file) {
    // The leading space makes the whole path match, so "/etc/a" does not pick up a line for
    // "/usr/etc/a".
    const auto mine = Pattern::compile_flags(" " + Pattern::quote(*file) + "$", "u");
    const std::string all = std::move(kept);
    kept.clear();
    for (const auto& line : Pkgr::split_lines(all)) {
      if (!mine.search(line)) continue;
      if (!kept.empty()) kept += '\n';
      kept += line;
    }
  }
  // A line that is dots up to the first space reports no change. "S.5......  /etc/a" and "missing
  // /etc/a" both have another character there and give 0.
  return Pattern::compile_flags(R"(^\.*[^. ])", "um").search(kept) ? 0 : 1;
}

int Rpm::verify_package(const std::string& name, const std::optional<std::string>& file) {
  if (name.empty()) return 0;
  // A file that does not exist fails the check without starting rpm.
  if (file && ::access(file->c_str(), F_OK) != 0) return 0;
  CmdResult r = cmd(with_names({kVerify, kNoMtime}, {name}));
  return _parse_verify(name, file, r.output);
}

bool Rpm::package_file_is_signed_by_zembra(const std::string& path) {
  // The key id alone says nothing about the file: a changed payload or a
  // signature that the key does not verify keeps it.  rpm checks the file
  // first, then the signature must be the maker's.
  CmdResult checked = cmd(with_names({kCheckSig}, {path}));
  if (checked.status != 0 || checked.output.find(kCheckSigFailed) != std::string::npos) return false;
  CmdResult r = cmd(with_names({kQuery, kQueryOptions[2], kPackageFile, kSignatureFormat}, {path}));
  if (r.output.empty()) return false;
  std::string fp = Gpg::fingerprint();
  // The key id is the last 16 characters of the fingerprint: of 40, those from index 24 on. The \b
  // below keeps it from matching the start of a longer id.
  const std::string key_id = fp.size() > 16 ? fp.substr(fp.size() - 16) : fp;
  if (!Pattern::compile_flags(std::string(kSignedByPrefix) + Pattern::quote(key_id) + R"(\b)", "ui").search(r.output))
    return false;
  // rpm verifies with a revoked or an expired key all the same: the key's
  // state is gpg's, as for a file that gpg checks.
  // Without gpg, rpm's verdict stands.
  try {
    return !Gpg().key_is_revoked_or_expired(fp);
  } catch (const Exception&) {
    return true;
  }
}

// Each key has its own run, so one that fails does not stop the rest. The result is 1 once any key
// is imported, and the collected errors are logged only if none was.
int Rpm::add_repo_keys(const std::vector<std::string>& keys) {
  int ok = 0;
  std::vector<std::string> errors;
  for (const auto& key : keys) {
    std::vector<std::string> words = with_names({kImport}, {key});
    CmdResult r = cmd(words);
    if (r.status != 0)
      errors.push_back(fmt::format("{} [{}] status {}: {}", bin(), join(words, " "), r.status, r.output));
    else
      ok = 1;
  }
  if (!ok && !errors.empty()) Carp::warn(fmt::format(kKeyImportFailed, join(keys, " "), join(errors, " ")));
  return ok;
}

void Rpm::install_or_upgrade_from_file(const std::vector<std::string>& paths) {
  run_or_die(with_names(std::vector<std::string>(std::begin(kInstallWords), std::end(kInstallWords)), paths));
}

// Returns what rpm printed, not its status, so the text is all a caller has to judge the outcome
// by.
std::string Rpm::remove_packages_nodeps(const std::vector<std::string>& names) {
  if (names.empty()) return "";
  return cmd(with_names({kErase, kNoDeps}, names)).output;
}

}  // namespace Zembra::Binaries
