#include "pkgr/gpg.h"

#include <cctype>

#include "pkgr/text.h"
#include "data/pattern.h"

namespace Zembra::Binaries {

std::string Gpg::fingerprint() {
  std::string out;
  for (char c : ZEMBRA_FINGERPRINT)
    if (!std::isspace(static_cast<unsigned char>(c))) out += c;
  return out;
}

bool Gpg::is_file_signed_by_zembra(const std::string& path) {
  Role::CmdResult r = cmd({kStatusFd, kVerify, "--", path});
  auto signed_by = Pattern::compile_flags(std::string(kValidSig) + Pattern::quote(fingerprint()) + " ", "umi");
  return signed_by.search(r.output);
}

}  // namespace Zembra::Binaries
