// Zembra::Proc::Pattern: one compiled PCRE2 pattern (Perl dialect), shared
// by copies.  The process-table searches, the running check and the ignore
// rules of service commands take either a name (quoted into a literal) or a
// pattern of this kind.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace Zembra::Proc {

class Pattern {
 public:
  // Compiles `pattern`; a pattern that does not compile raises the
  // invalid-parameter exception naming it.
  static Pattern compile(std::string_view pattern, bool caseless = false);
  // `text` escaped so that it matches literally (Perl's quotemeta).
  static std::string quote(std::string_view text);

  // True when the pattern matches somewhere in `subject`.
  bool search(std::string_view subject) const;
  const std::string& source() const { return source_; }
  bool caseless() const { return caseless_; }

 private:
  struct Code;
  std::shared_ptr<Code> code_;
  std::string source_;
  bool caseless_ = false;
};

}  // namespace Zembra::Proc
