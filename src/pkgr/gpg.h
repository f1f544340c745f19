// Zembra::Binaries::Gpg: the gpg tool; checks that a file carries the
// maker's signature.  It never locks.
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
  static constexpr const char* kValidSig = R"(^\[GNUPG:\] VALIDSIG )";

  using Role::Cmd::Cmd;
  std::string class_name() const override { return "Zembra::Binaries::Gpg"; }
  std::string bin_path() const override { return BIN_PATH; }

  bool is_file_signed_by_zembra(const std::string& path);
  // The fingerprint without white space.
  static std::string fingerprint();
};

}  // namespace Zembra::Binaries
