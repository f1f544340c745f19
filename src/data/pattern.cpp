/*
 * Wraps compiled PCRE2 code in a value type whose copies share it through a shared pointer. Both
 * public compile functions turn their options into PCRE2 flags and hand over to _compile, which
 * throws on a bad pattern. The matching methods run _match_at on byte offsets; those that read
 * offsets back allocate match data for the call, while search looks only at the return code. A
 * default-constructed Pattern holds no code and matches nothing.
 */
#include "data/pattern.h"

// pcre2.h needs this defined before it is included; it maps the generic function names to the
// 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "errors/exception.h"

namespace Zembra {

struct Pattern::Code {
  pcre2_code* code = nullptr;
  pcre2_match_data* match = nullptr;
  ~Code() {
    if (match) pcre2_match_data_free(match);
    if (code) pcre2_code_free(code);
  }
};

namespace {

// Match data of its own for one call, so that groups never share a buffer.
struct MatchData {
  pcre2_match_data* md;
  explicit MatchData(const pcre2_code* c) : md(pcre2_match_data_create_from_pattern(c, nullptr)) {
    if (!md) throw std::bad_alloc();
  }
  ~MatchData() { pcre2_match_data_free(md); }
  // A copied object would free the same block twice.
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
};

int _match_at(const pcre2_code* code, std::string_view subject, PCRE2_SIZE start,
              pcre2_match_data* md) {
  return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0,
                     md, nullptr);
}

}  // namespace

Pattern Pattern::_compile(std::string_view pattern, uint32_t flags) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   flags, &err, &offset, nullptr);
  if (!code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    throw Exception::create("InvalidParameter", "The pattern “[_1]” is invalid: [_2]",
                            {std::string(pattern), reinterpret_cast<const char*>(buf)},
                            {{"name", "pattern"}, {"value", std::string(pattern)}});
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter on failure
  Pattern p;
  p.code_ = std::make_shared<Code>();
  p.code_->code = code;
  p.code_->match = pcre2_match_data_create_from_pattern(code, nullptr);
  p.source_ = std::string(pattern);
  p.caseless_ = (flags & PCRE2_CASELESS) != 0;
  return p;
}

Pattern Pattern::compile(std::string_view pattern, bool caseless) {
  return _compile(pattern, caseless ? PCRE2_CASELESS : 0);
}

Pattern Pattern::compile_flags(std::string_view pattern, std::string_view flags) {
  uint32_t options = 0;
  for (char f : flags) {
    if (f == 'i') options |= PCRE2_CASELESS;
    if (f == 'm') options |= PCRE2_MULTILINE;
    if (f == 's') options |= PCRE2_DOTALL;
    if (f == 'x') options |= PCRE2_EXTENDED;
    if (f == 'u') options |= PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
  }
  return _compile(pattern, options);
}

std::string Pattern::quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (unsigned char c : text) {
    // Bytes from 0x80 up stay bare, so that no backslash lands inside a UTF-8 sequence. The text
    // "a.b" becomes "a\.b".
    bool word = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                c == '_' || c >= 0x80;
    if (c == 0) {
      out += "\\x00";
      continue;
    }
    if (!word) out += '\\';
    out += static_cast<char>(c);
  }
  return out;
}

bool Pattern::search(std::string_view subject) const {
  if (!code_) return false;
  return _match_at(code_->code, subject, 0, code_->match) >= 0;
}

std::optional<std::vector<std::optional<std::string>>> Pattern::match(
    std::string_view subject) const {
  if (!code_) return std::nullopt;
  MatchData m(code_->code);
  int rc = _match_at(code_->code, subject, 0, m.md);
  // Any negative result counts as no match, including an error such as a reached match limit.
  if (rc < 0) return std::nullopt;
  uint32_t groups = 0;
  pcre2_pattern_info(code_->code, PCRE2_INFO_CAPTURECOUNT, &groups);
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(m.md);
  std::vector<std::optional<std::string>> out;
  out.reserve(groups + 1);
  for (uint32_t i = 0; i <= groups; ++i) {
    // rc is one more than the highest group that was set, and a lower group can still be unset.
    // For (a)|(b), the subject "a" gives rc 2, so group 2 fails the first test; "b" gives rc 3
    // with group 1 at PCRE2_UNSET.
    if (static_cast<int>(i) < rc && ov[2 * i] != PCRE2_UNSET)
      out.emplace_back(std::string(subject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i])));
    else
      out.emplace_back(std::nullopt);
  }
  return out;
}

std::optional<std::vector<std::string>> Pattern::groups(std::string_view subject) const {
  auto m = match(subject);
  if (!m) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(m->size());
  for (auto& g : *m) out.push_back(g ? std::move(*g) : std::string());
  return out;
}

std::optional<std::pair<size_t, size_t>> Pattern::find(std::string_view subject) const {
  if (!code_) return std::nullopt;
  MatchData m(code_->code);
  if (_match_at(code_->code, subject, 0, m.md) < 0) return std::nullopt;
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(m.md);
  return std::make_pair(static_cast<size_t>(ov[0]), static_cast<size_t>(ov[1] - ov[0]));
}

std::vector<std::string> Pattern::all(std::string_view subject) const {
  std::vector<std::string> out;
  if (!code_) return out;
  MatchData m(code_->code);
  uint32_t groups = 0;
  pcre2_pattern_info(code_->code, PCRE2_INFO_CAPTURECOUNT, &groups);
  PCRE2_SIZE start = 0;
  // A start equal to the subject's size is still tried, as an empty match can lie at the very end.
  while (start <= subject.size()) {
    if (_match_at(code_->code, subject, start, m.md) < 0) break;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(m.md);
    int g = groups > 0 ? 1 : 0;
    // A match in which the first group took no part adds nothing, so the result can be shorter
    // than the number of matches.
    if (ov[2 * g] != PCRE2_UNSET) out.emplace_back(subject.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
    // An empty match moves on by one byte, or the same spot would match forever. For a* on "ba"
    // the matches are "" at 0, "a" at 1 and "" at 2; start then becomes 3 and the loop ends.
    start = ov[1] > ov[0] ? ov[1] : ov[1] + 1;
  }
  return out;
}

}  // namespace Zembra
