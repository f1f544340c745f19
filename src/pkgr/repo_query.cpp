/*
 * Runs repoquery with an output format built around two generated separators, then cuts the output
 * back into records. Each query makes its separators, puts them into the format through wrap_join
 * and hands the same strings to its parser; making them again for parsing could give a different
 * second and match nothing. Fields are told apart by position alone, so the list of tags that
 * built the format must also be the one that reads it. The listing drops the output of a failed
 * run, while the provider query parses what came back whatever the status.
 */
#include "pkgr/repo_query.h"

#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <random>

#include "binaries/binaries.h"
#include "errors/exception.h"
#include "os/os.h"
#include "pkgr/text.h"
#include "pkgr/rpm.h"

namespace Zembra::Binaries {

namespace {

// The separator stands only between tags, so a record splits into exactly as many values as there
// are tags: name and arch with "|" give "%{name}|%{arch}".
std::string wrap_join(const std::vector<std::string>& tags, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i) out += sep;
    out += "%{" + tags[i] + "}";
  }
  return out;
}

// The tool starts every record on a line of its own, and its messages come
// before the first one (a locale it cannot set, a repository configured
// twice): lines in front of the first record's first value are no data.
void drop_lines_before_first_record(std::vector<std::string>& pieces, const std::string& attr_sep) {
  if (pieces.empty()) return;
  std::string& first = pieces.front();
  const size_t value_end = first.find(attr_sep);
  // The search runs backwards from the first attribute separator, so line breaks in later values,
  // such as a long description, are left alone. "notice\nbash" before the separator becomes
  // "bash".
  const size_t line_break = first.rfind('\n', value_end);
  if (line_break != std::string::npos && (value_end == std::string::npos || line_break < value_end))
    first.erase(0, line_break + 1);
}

}  // namespace

std::string RepoQuery::bin_path() const {
  std::string path = Binaries::path(kToolName);
  if (path.empty() || ::access(path.c_str(), X_OK) != 0)
    throw Exception::create_base_raw(fmt::format(kNotExecutable, path));
  return path;
}

// Made once, on the first call, and kept for the life of the process.
std::string RepoQuery::_marker() {
  static const std::string marker = [] {
    std::random_device rd;
    return fmt::format("ZQ{:08x}", rd());
  }();
  return marker;
}

// With marker M, second 1000, process 42 and type PKG the result is "M~1000~42~PKG~M". The type
// word is what keeps the two separators of one query apart when both are made in the same second.
std::string RepoQuery::_make_separator(const std::string& type) {
  const std::string m = _marker();
  return fmt::format("{0}{1}{2}{1}{3}{1}{4}{1}{0}", m, kJoiner, static_cast<long long>(::time(nullptr)),
                     static_cast<long long>(::getpid()), type);
}

std::vector<std::string> RepoQuery::provider_tags() {
  std::vector<std::string> tags{kOwnTag};
  for (const char* t : Rpm::kDetailTags) tags.emplace_back(t);
  return tags;
}

std::vector<std::map<std::string, std::string>> RepoQuery::_parse_all(const std::string& output,
                                                                      const std::vector<std::string>& attributes,
                                                                      const std::string& attr_sep,
                                                                      const std::string& pkg_sep) {
  std::vector<std::map<std::string, std::string>> out;
  const std::string text = Pkgr::trim(output);
  if (text.empty()) return out;
  auto pieces = Pkgr::split_on(text, pkg_sep);
  // Every record ends with the package separator; what follows the last
  // one is no record (a tool's error lines, when it still exits with 0).
  if (!pieces.empty() && !text.ends_with(pkg_sep)) pieces.pop_back();
  drop_lines_before_first_record(pieces, attr_sep);
  for (const auto& piece : pieces) {
    // A text that ends with the separator leaves an empty last piece, which is skipped here.
    if (Pkgr::trim(piece).empty()) continue;
    auto values = Pkgr::split_on(piece, attr_sep);
    std::map<std::string, std::string> record;
    // A record with too few values simply lacks the later attributes, and surplus values are
    // ignored.
    for (size_t i = 0; i < attributes.size() && i < values.size(); ++i) record[attributes[i]] = Pkgr::trim(values[i]);
    out.push_back(std::move(record));
  }
  return out;
}

std::vector<std::map<std::string, std::string>> RepoQuery::get_all_packages(const std::string& base,
                                                                            const std::vector<std::string>& attributes) {
  if (base.empty()) throw Exception::create_base_raw(kNoBaseAddress);
  // The base follows the repository id and a comma inside a single option word, so a comma of its
  // own would change how that word is split.
  if (base.find(',') != std::string::npos || base.find('\n') != std::string::npos)
    throw Exception::create("InvalidParameter", {{"name", "base"}, {"value", base}});
  const auto attrs = attributes.empty() ? DEFAULT_ATTRIBUTES : attributes;
  const std::string attr_sep = _make_separator(kAttributeType);
  const std::string pkg_sep = _make_separator(kPackageType);
  std::vector<std::string> words{kQuiet, std::string(kRepoFromPath) + kRepoId + "," + base,
                                 std::string(kRepoIdOption) + kRepoId, kAll,
                                 std::string(kFormatOption) + "=" + wrap_join(attrs, attr_sep) + pkg_sep};
  if (OS::package_manager() == kDnfName) words.emplace_back(kDnfOnly);
  Role::CmdResult r = cmd(words);
  // A failed run gives the same empty list as a repository without packages.
  if (r.status != 0) return {};
  return _parse_all(r.output, attrs, attr_sep, pkg_sep);
}

std::vector<std::map<std::string, std::string>> RepoQuery::_parse_providers(const std::string& output,
                                                                            const std::string& attr_sep,
                                                                            const std::string& pkg_sep) {
  const auto tags = provider_tags();
  std::vector<std::map<std::string, std::string>> out;
  auto pieces = Pkgr::split_on(output, pkg_sep);
  drop_lines_before_first_record(pieces, attr_sep);
  for (const auto& piece : pieces) {
    auto values = Pkgr::split_on(piece, attr_sep);
    // Messages after the last record, and the empty piece behind the last separator, do not have
    // the full number of values and drop out here.
    if (values.size() != tags.size()) continue;
    std::map<std::string, std::string> record;
    for (size_t i = 0; i < tags.size(); ++i) {
      // Unlike _parse_all, this keeps spaces and inner line breaks: leading line breaks go, and
      // one at the end, so "\nfoo \n" becomes "foo ".
      std::string v = values[i];
      size_t lead = 0;
      while (lead < v.size() && (v[lead] == '\n' || v[lead] == '\r')) ++lead;
      v.erase(0, lead);
      if (v.ends_with('\n')) v.pop_back();
      record[tags[i]] = v;
    }
    out.push_back(std::move(record));
  }
  return out;
}

std::vector<std::map<std::string, std::string>> RepoQuery::whatprovides(const std::optional<std::string>& capability) {
  if (!capability) throw Exception::create_base_raw(kNoCapability);
  Role::refuse_option_like({*capability}, "capability");
  const std::string attr_sep = _make_separator(kAttributeType);
  const std::string pkg_sep = _make_separator(kPackageType);
  Role::CmdResult r =
      cmd({kQuiet, kFormatOption, wrap_join(provider_tags(), attr_sep) + pkg_sep, kWhatProvides + *capability});
  return _parse_providers(r.output, attr_sep, pkg_sep);
}

}  // namespace Zembra::Binaries
