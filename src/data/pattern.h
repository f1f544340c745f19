// Zembra::Pattern: one compiled PCRE2 pattern (PCRE2's own syntax: \A, \z,
// (?i), look-behind and the rest), shared by copies.  The process-table
// searches, the running check and the ignore rules of service commands take
// either a name (quoted into a literal) or a pattern of this kind; the
// restart library and the parsers of the package-tool output use its matches
// and groups.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Zembra {

class Pattern {
 public:
  // Compiles `pattern`; a pattern that does not compile raises the
  // invalid-parameter exception naming it.
  static Pattern compile(std::string_view pattern, bool caseless = false);
  // Same, with the options given as letters: 'i' caseless, 'm' ^ and $ at
  // every line, 's' dot matches newline, 'x' blanks and # comments in the
  // pattern ignored, 'u' UTF-8 subjects (an invalid sequence never
  // matches); other letters are ignored.
  static Pattern compile_flags(std::string_view pattern, std::string_view flags);
  // `text` escaped so that it matches literally: a backslash before every
  // byte below 0x80 other than an ASCII letter, digit or underscore, and a
  // NUL byte written as \x00.
  static std::string quote(std::string_view text);

  // True when the pattern matches somewhere in `subject`.
  bool search(std::string_view subject) const;
  // The whole match and the groups of the first match (an unset group is
  // nullopt), or nothing.
  std::optional<std::vector<std::optional<std::string>>> match(std::string_view subject) const;
  // The same with an unset group as "".
  std::optional<std::vector<std::string>> groups(std::string_view subject) const;
  // Offset and length of the first match, or nothing.
  std::optional<std::pair<size_t, size_t>> find(std::string_view subject) const;
  // Every match's first group (or whole match when the pattern has none).
  std::vector<std::string> all(std::string_view subject) const;

  const std::string& source() const { return source_; }
  bool caseless() const { return caseless_; }

 private:
  struct Code;
  static Pattern _compile(std::string_view pattern, uint32_t options);
  std::shared_ptr<Code> code_;
  std::string source_;
  bool caseless_ = false;
};

}  // namespace Zembra
