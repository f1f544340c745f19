// Zembra::SvcBounce::Pattern: a compiled PCRE2 pattern (Perl dialect) with
// the one operation the restart library needs: the first match and its groups.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Zembra::SvcBounce {

class Pattern {
 public:
  // Throws std::invalid_argument naming the pattern when it does not compile.
  explicit Pattern(std::string_view pattern, bool caseless = false);
  ~Pattern();
  Pattern(Pattern&&) noexcept;
  Pattern& operator=(Pattern&&) noexcept;

  // Groups of the first match (element 0 the whole match; an unset group is
  // ""), or nullopt when SUBJECT does not match.
  std::optional<std::vector<std::string>> match(std::string_view subject) const;
  bool matches(std::string_view subject) const { return match(subject).has_value(); }
  const std::string& source() const { return source_; }

 private:
  struct Code;
  std::unique_ptr<Code> code_;
  std::string source_;
};

}  // namespace Zembra::SvcBounce
