#include "pkgr/gpg.h"

#include <cctype>

#include "pkgr/regex.h"

namespace Zembra::Binaries {

std::string Gpg::fingerprint() {
  std::string out;
  for (char c : ZEMBRA_FINGERPRINT)
    if (!std::isspace(static_cast<unsigned char>(c))) out += c;
  return out;
}

bool Gpg::is_file_signed_by_zembra(const std::string& path) {
  Role::CmdResult r = cmd({kStatusFd, kVerify, "--", path});
  Pkgr::Regex signed_by(std::string(kValidSig) + Pkgr::Regex::quote(fingerprint()) + " ", "mi");
  return signed_by.search(r.output);
}

}  // namespace Zembra::Binaries
