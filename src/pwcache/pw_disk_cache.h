// Zembra::PwDiskCache: password cache entries kept across processes, one
// JSON file per lookup key ("0:NAME", "2:UID") in a directory that only root
// may enter, the name key and the uid key of one account being hard links of
// one file.  Attached to the password lookups (enable()), it answers every
// lookup of the process: from the memory cache while it is current, else
// from the disk while the file's times equal the account files', else from
// the account files, whose record it then writes (only as root).
//
// Nothing is written into the directory, and no file in it is trusted, unless
// the directory is a real directory (not a symbolic link), owned by root,
// with mode 0700; a file is trusted only when it is a plain file owned by
// root that no one else may write.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/value.h"
#include "pwcache/cache.h"
#include "pwcache/helpers.h"
#include "pwcache/pw_record.h"

namespace Zembra {

class PwDiskCache : public PwCache::Helpers::AttachedCache {
 public:
  using Entry = PwCache::Cache::Entry;

  // The cache directory (absolute); made with mode 0700 when missing.
  static inline std::string cachedir = "/var/zembra/pwcache";
  // Written into every file; a file of another version is never read.
  static constexpr std::string_view VERSION = "1.00";
  // Mode of the directory and of the files.
  static constexpr mode_t kDirMode = 0700;
  static constexpr mode_t kFileMode = 0600;
  // Characters deleted from every key before it is used.
  static constexpr std::string_view kDeletedKeyChars{"/\0\n\r", 4};
  // The message with which enable() fails when the cache cannot be made.
  static constexpr std::string_view kEnableFailedMessage = "The password disk cache could not be set up.";

  // The options are kept and not read.
  explicit PwDiskCache(Data::Value options = Data::Value::object());

  // Attaches a disk cache of the process (SECURE_PWCACHE) to the password
  // lookups, with the skip-uid-cache switch on.  Call once at the start of a
  // run, before anything looks up an account.
  static void enable();
  // Detaches it again.
  static void disable();
  // The cache that enable() attached, or nothing.
  static std::shared_ptr<PwDiskCache> SECURE_PWCACHE();

  // The entry of `key` (see the top of this file), or nothing.
  std::optional<Entry> FETCH(std::string_view key);
  // Writes the entry to the key's file and links the account's other key to
  // it; true when both names hold the new file.  Only root writes.
  bool STORE(std::string_view key, const Entry& entry);
  // Whether the key's file exists (neither read nor validated).
  bool EXISTS(std::string_view key);
  // The entry in the key's file when it is current, else nothing.
  std::optional<Entry> _read_pwdisk_cache(std::string_view key);

  // The attachment interface of the lookups: FETCH's record.
  std::optional<PwCache::PwRecord> get(const std::string& key) override;

  const Data::Value& options() const { return options_; }

  // Internal: the key without the deleted characters, or nothing when it is
  // no lookup key ("0:" and a name, "2:" and a uid).
  static std::optional<std::string> _clean_key(std::string_view key);
  // Internal: the other key of the same account.
  static std::string _twin_key(const std::string& key, const PwCache::PwRecord& record);

 private:
  Data::Value options_;
};

}  // namespace Zembra
