#include "proc/pattern.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "errors/exception.h"

namespace Zembra::Proc {

struct Pattern::Code {
  pcre2_code* code = nullptr;
  pcre2_match_data* match = nullptr;
  ~Code() {
    if (match) pcre2_match_data_free(match);
    if (code) pcre2_code_free(code);
  }
};

Pattern Pattern::compile(std::string_view pattern, bool caseless) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  uint32_t flags = caseless ? PCRE2_CASELESS : 0;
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
  p.caseless_ = caseless;
  return p;
}

std::string Pattern::quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (unsigned char c : text) {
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
  int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                       0, 0, code_->match, nullptr);
  return rc >= 0;
}

}  // namespace Zembra::Proc
