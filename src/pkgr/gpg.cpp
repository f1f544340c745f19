/*
 * Judges from gpg's machine-readable output whether a file carries the expected signature and
 * whether a key in the keyring is revoked or expired. Both queries run the tool and hand its
 * status and output to a static function, which reaches the verdict from its arguments alone.
 */
#include "pkgr/gpg.h"

#include <cctype>
#include <iterator>
#include <optional>
#include <vector>

#include "pkgr/text.h"

namespace Zembra::Binaries {

std::string Gpg::fingerprint() {
  std::string out;
  for (char c : ZEMBRA_FINGERPRINT)
    if (!std::isspace(static_cast<unsigned char>(c))) out += c;
  return out;
}

namespace {

bool same_fingerprint(std::string_view a, std::string_view b) {
  // An empty fingerprint matches nothing, not even an empty field.
  if (a.empty() || a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

bool Gpg::_signed_by(const std::string& fpr, int status, const std::string& output) {
  if (status != 0) return false;
  // Per signature: a good one, valid and the maker's.
  bool good = false, makers = false, found = false;
  for (const auto& line : Pkgr::split_lines(output)) {
    if (!line.starts_with(kStatusPrefix)) continue;
    auto f = Pkgr::split_ws(std::string_view(line).substr(std::string_view(kStatusPrefix).size()));
    if (f.empty()) continue;
    // One such line rejects the file at once, even if another signature on it is good.
    for (const char* refused : kRefused)
      if (f[0] == refused) return false;
    if (f[0] == kNewSig) {
      // A new signature closes the one before. Both flags are reset, so a GOODSIG of one signature
      // and a VALIDSIG of another never add up; the last signature has no NEWSIG after it and is
      // judged at the return.
      found = found || (good && makers);
      good = makers = false;
    } else if (f[0] == kGoodSig) {
      good = true;
    } else if (f[0] == kValidSig) {
      // f[0] is the keyword, so f[1] is the signing key and f[10] the primary key.
      makers = (f.size() > 1 && same_fingerprint(f[1], fpr)) ||
               (f.size() > kValidSigPrimaryField && same_fingerprint(f[kValidSigPrimaryField], fpr));
    }
  }
  return found || (good && makers);
}

bool Gpg::is_file_signed_by_zembra(const std::string& path) {
  Role::CmdResult r = cmd({kStatusFd, kVerify, "--", path});
  return _signed_by(fingerprint(), r.status, r.output);
}

bool Gpg::_revoked_or_expired(const std::string& fpr, int status, const std::string& output) {
  if (status != 0 || fpr.empty()) return false;
  // "pub:VALIDITY:...", then "fpr:::::::::FINGERPRINT:" for that key.
  std::optional<char> validity;
  for (const auto& line : Pkgr::split_lines(output)) {
    auto f = Pkgr::split_on(line, ":");
    if (f.size() > 1 && f[0] == kPrimaryLine) {
      // An empty validity becomes a blank, so that the optional is set and the fpr line that
      // follows is still read.
      validity = f[1].empty() ? ' ' : f[1][0];
    } else if (validity && f.size() > 9 && f[0] == "fpr") {
      if (same_fingerprint(f[9], fpr))
        for (char refused : kRefusedValidity)
          if (*validity == refused) return true;
      // Only the first fpr line after a pub line is compared; those of the subkeys find no
      // validity and are passed over.
      validity.reset();
    }
  }
  return false;
}

bool Gpg::key_is_revoked_or_expired(const std::string& fpr) {
  std::vector<std::string> words(std::begin(kListKey), std::end(kListKey));
  words.emplace_back("--");
  words.push_back(fpr);
  Role::CmdResult r = cmd(words);
  return _revoked_or_expired(fpr, r.status, r.output);
}

}  // namespace Zembra::Binaries
