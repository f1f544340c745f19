/*
 * Compiles PCRE2 patterns and runs them over text, and adds the small splitting and trimming
 * helpers used beside them. The constructor compiles once into a Code that copies of the Regex
 * share; match, find and all each run it with match data of their own, so a search changes nothing
 * in the object. PCRE2 reports byte offsets into the subject, which are turned into strings or an
 * offset and length before the match data is freed. The helpers copy their pieces, so no result
 * points into the caller's text.
 */
#include "pkgr/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdlib>

#include "errors/exception.h"

namespace Zembra::Pkgr {

// Frees the compiled pattern when the last Regex sharing it goes. The null test covers a compile
// that failed, where the constructor throws with code still null.
struct Regex::Code {
  pcre2_code* code = nullptr;
  ~Code() {
    if (code) pcre2_code_free(code);
  }
};

Regex::Regex(std::string_view pattern, std::string_view flags) : code_(std::make_shared<Code>()) {
  uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
  for (char f : flags) {
    if (f == 'i') options |= PCRE2_CASELESS;
    if (f == 'm') options |= PCRE2_MULTILINE;
    if (f == 's') options |= PCRE2_DOTALL;
    if (f == 'x') options |= PCRE2_EXTENDED;
  }
  int err = 0;
  PCRE2_SIZE offset = 0;
  code_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                              &err, &offset, nullptr);
  if (!code_->code)
    throw Exception::create("InvalidParameter", {{"name", "pattern"}, {"value", std::string(pattern)}});
}

namespace {
// Sized from the pattern, so the offset vector has room for the whole match and each group.
struct MatchData {
  pcre2_match_data* md;
  explicit MatchData(const pcre2_code* c) : md(pcre2_match_data_create_from_pattern(c, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(md); }
};
}  // namespace

std::optional<std::vector<std::optional<std::string>>> Regex::match(std::string_view subject) const {
  MatchData m(code_->code);
  int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                       m.md, nullptr);
  if (rc < 0) return std::nullopt;
  uint32_t groups = 0;
  pcre2_pattern_info(code_->code, PCRE2_INFO_CAPTURECOUNT, &groups);
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(m.md);
  std::vector<std::optional<std::string>> out;
  // rc is the highest group that matched plus one, so later groups are filled in as unset and the
  // result has groups + 1 entries. For (a)|(b)|(c) on "b", rc is 3 and the result is "b", nullopt,
  // "b", nullopt.
  for (uint32_t i = 0; i <= groups; ++i) {
    if (static_cast<int>(i) < rc && ov[2 * i] != PCRE2_UNSET)
      out.emplace_back(std::string(subject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i])));
    else
      out.emplace_back(std::nullopt);
  }
  return out;
}

std::optional<std::pair<size_t, size_t>> Regex::find(std::string_view subject) const {
  MatchData m(code_->code);
  int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                       m.md, nullptr);
  if (rc < 0) return std::nullopt;
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(m.md);
  return std::make_pair(static_cast<size_t>(ov[0]), static_cast<size_t>(ov[1] - ov[0]));
}

std::vector<std::string> Regex::all(std::string_view subject) const {
  std::vector<std::string> out;
  MatchData m(code_->code);
  uint32_t groups = 0;
  pcre2_pattern_info(code_->code, PCRE2_INFO_CAPTURECOUNT, &groups);
  PCRE2_SIZE start = 0;
  while (start <= subject.size()) {
    int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                         0, m.md, nullptr);
    if (rc < 0) break;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(m.md);
    int g = groups > 0 ? 1 : 0;
    if (ov[2 * g] != PCRE2_UNSET) out.emplace_back(subject.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
    // An empty match would be found again at the same offset without end, so the search moves one
    // byte past it: an empty match at 3 goes on from 4.
    start = ov[1] > ov[0] ? ov[1] : ov[1] + 1;
  }
  return out;
}

std::string Regex::quote(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (!(std::isalnum(c) || c == '_' || c >= 0x80)) out += '\\';
    out += static_cast<char>(c);
  }
  return out;
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      out.emplace_back(text.substr(pos));
      break;
    }
    out.emplace_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// Splitting "a,,b," at "," gives "a", "", "b", "", while an empty text gives no field at all.
std::vector<std::string> split_on(std::string_view text, std::string_view sep) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t pos = 0;
  while (true) {
    size_t at = text.find(sep, pos);
    if (at == std::string_view::npos) {
      out.emplace_back(text.substr(pos));
      break;
    }
    out.emplace_back(text.substr(pos, at - pos));
    pos = at + sep.size();
  }
  return out;
}

namespace {
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
}  // namespace

std::vector<std::string> split_ws(std::string_view text, size_t limit) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size() && is_ws(text[pos])) ++pos;
  while (pos < text.size()) {
    // Only the last permitted field keeps its inner and trailing white space: "a  b c " with limit
    // 2 gives "a" and "b c ".
    if (limit && out.size() + 1 == limit) {
      out.emplace_back(text.substr(pos));
      break;
    }
    size_t end = pos;
    while (end < text.size() && !is_ws(text[end])) ++end;
    out.emplace_back(text.substr(pos, end - pos));
    pos = end;
    while (pos < text.size() && is_ws(text[pos])) ++pos;
  }
  return out;
}

std::string rtrim(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && is_ws(text[end - 1])) --end;
  return std::string(text.substr(0, end));
}

std::string join(const std::vector<std::string>& words, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += sep;
    out += words[i];
  }
  return out;
}

bool env_true(const char* name) {
  const char* v = std::getenv(name);
  return v && *v && std::string_view(v) != "0";
}

std::string trim(std::string_view text) {
  size_t b = 0;
  while (b < text.size() && is_ws(text[b])) ++b;
  return rtrim(text.substr(b));
}

}  // namespace Zembra::Pkgr
