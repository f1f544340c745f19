#define PCRE2_CODE_UNIT_WIDTH 8
#include "svcbounce/pattern.h"

#include <pcre2.h>

#include <stdexcept>

namespace Zembra::SvcBounce {

struct Pattern::Code {
  pcre2_code* re = nullptr;
  ~Code() { pcre2_code_free(re); }
};

Pattern::Pattern(std::string_view pattern, bool caseless) : code_(new Code), source_(pattern) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  uint32_t options = caseless ? PCRE2_CASELESS : 0;
  code_->re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                            options, &err, &offset, nullptr);
  if (!code_->re) {
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(err, msg, sizeof msg);
    throw std::invalid_argument("Invalid pattern “" + source_ + "”: " +
                                reinterpret_cast<const char*>(msg));
  }
}

Pattern::~Pattern() = default;
Pattern::Pattern(Pattern&&) noexcept = default;
Pattern& Pattern::operator=(Pattern&&) noexcept = default;

std::optional<std::vector<std::string>> Pattern::match(std::string_view subject) const {
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_->re, nullptr);
  if (!md) throw std::bad_alloc();
  int rc = pcre2_match(code_->re, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                       0, 0, md, nullptr);
  if (rc < 0) {
    pcre2_match_data_free(md);
    return std::nullopt;
  }
  uint32_t count = pcre2_get_ovector_count(md);
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  std::vector<std::string> groups;
  groups.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    if (ov[2 * i] == PCRE2_UNSET) {
      groups.emplace_back();
    } else {
      groups.emplace_back(subject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
    }
  }
  pcre2_match_data_free(md);
  return groups;
}

}  // namespace Zembra::SvcBounce
