// Zembra::Pkgr::Regex: one compiled PCRE2 pattern (Perl dialect) with
// captures, for the parsers of the package-tool output.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Zembra::Pkgr {

class Regex {
 public:
  // Flags: 'i' caseless, 'm' multi-line, 's' dot matches newline, 'x' extended.
  // A pattern that does not compile raises InvalidParameter naming it.
  explicit Regex(std::string_view pattern, std::string_view flags = "");

  // The whole match and the groups (an unset group is nullopt), or nothing.
  std::optional<std::vector<std::optional<std::string>>> match(std::string_view subject) const;
  bool search(std::string_view subject) const { return match(subject).has_value(); }
  // Offset and length of the first match, or nothing.
  std::optional<std::pair<size_t, size_t>> find(std::string_view subject) const;
  // Every match's first group (or whole match when the pattern has none).
  std::vector<std::string> all(std::string_view subject) const;

  // `text` escaped so that it matches literally (Perl's quotemeta).
  static std::string quote(std::string_view text);

 private:
  struct Code;
  std::shared_ptr<Code> code_;
};

// Text helpers shared by the parsers.
std::vector<std::string> split_lines(std::string_view text);
// At every occurrence of `sep` (kept empty fields, like a literal split).
std::vector<std::string> split_on(std::string_view text, std::string_view sep);
// At runs of white space, leading white space skipped, into at most `limit`
// fields (0: no limit); the last field keeps the rest of the text.
std::vector<std::string> split_ws(std::string_view text, size_t limit = 0);
std::string trim(std::string_view text);
std::string join(const std::vector<std::string>& words, std::string_view sep);
// True when the variable is set to something other than "" and "0".
bool env_true(const char* name);
std::string rtrim(std::string_view text);

}  // namespace Zembra::Pkgr
