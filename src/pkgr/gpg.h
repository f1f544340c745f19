// Zembra::Binaries::Gpg: the gpg tool; checks that a file carries the
// maker's signature.  It never locks.
//
// A file counts as signed by the maker when gpg checks it with success and
// reports, for one signature, a good signature (GOODSIG) that is valid
// (VALIDSIG) and made by the maker's key: VALIDSIG names the maker's
// fingerprint as the signing key or, for a signature of one of its signing
// subkeys, as the primary key.  A signature by a revoked or expired key is
// refused, whatever else gpg reports about it.
#pragma once

#include <string>

#include "pkgr/role_cmd.h"

namespace Zembra::Binaries {

class Gpg : public Role::Cmd {
 public:
  static inline std::string BIN_PATH = "/usr/bin/gpg";
  // The maker's package-signing key (white space is ignored).
  static constexpr const char* kDefaultFingerprint = "6A3F 91C2 0B7E 54D8 A1C9  3E62 F0D4 7B15 9C28 E4A7";
  // The key that both signature checks (this one and rpm's key id) accept;
  // the maker's by default, a test's own key in the tests.
  static inline std::string ZEMBRA_FINGERPRINT = kDefaultFingerprint;
  static constexpr const char* kStatusFd = "--status-fd=1";
  static constexpr const char* kVerify = "--verify";
  // The status lines read (gpg's DETAILS): each signature starts with NEWSIG.
  static constexpr const char* kStatusPrefix = "[GNUPG:] ";
  static constexpr const char* kNewSig = "NEWSIG";
  static constexpr const char* kGoodSig = "GOODSIG";
  static constexpr const char* kValidSig = "VALIDSIG";
  // VALIDSIG's fields: the signing key's fingerprint first, the primary
  // key's fingerprint tenth.
  static constexpr size_t kValidSigPrimaryField = 10;
  static constexpr const char* kRefused[] = {"REVKEYSIG", "EXPKEYSIG", "KEYREVOKED"};
  // The key's own state, in gpg's colon listing: the primary key's line
  // and its validity field (revoked, expired).
  static constexpr const char* kListKey[] = {"--batch", "--with-colons", "--fixed-list-mode", "--list-keys"};
  static constexpr const char* kPrimaryLine = "pub";
  static constexpr char kRefusedValidity[] = {'r', 'e'};

  using Role::Cmd::Cmd;
  std::string class_name() const override { return "Zembra::Binaries::Gpg"; }
  std::string bin_path() const override { return BIN_PATH; }

  bool is_file_signed_by_zembra(const std::string& path);
  // True when gpg's keyring holds the key of that fingerprint as revoked
  // or expired; false when it holds it as usable or does not hold it.
  bool key_is_revoked_or_expired(const std::string& fingerprint);
  static bool _revoked_or_expired(const std::string& fingerprint, int status, const std::string& output);
  // The verdict on gpg's output of a check that ended with STATUS.
  static bool _signed_by(const std::string& fingerprint, int status, const std::string& output);
  // The fingerprint without white space.
  static std::string fingerprint();
};

}  // namespace Zembra::Binaries
