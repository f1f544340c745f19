// Zembra::PwCache::Helpers: the cache attached in place of the memory cache
// (the password disk cache), the skip-uid-cache switch and the fixed
// directories of the account files.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "pwcache/pw_record.h"

namespace Zembra::PwCache::Helpers {

// A cache whose reads answer every lookup while it is attached.  `get` takes
// a lookup key ("0:NAME" or "2:UID") and gives the record, or nothing.
class AttachedCache {
 public:
  virtual ~AttachedCache() = default;
  virtual std::optional<PwRecord> get(const std::string& key) = 0;
};

// Directory of the password and shadow files.
inline std::string default_conf_dir = "/etc";
// The panel's product directory.
inline std::string default_product_dir = "/var/zembra";

// Attaches `cache` and sets the skip-uid-cache switch to `skip_value`
// (unset: 0).
void init(std::shared_ptr<AttachedCache> cache, std::optional<bool> skip_value = std::nullopt);
void tiedto(std::shared_ptr<AttachedCache> cache);
std::shared_ptr<AttachedCache> tiedto();
bool istied();
void deinit();

void no_uid_cache();
void uid_cache();
bool skip_uid_cache();

// Stops with a full stack trace.
[[noreturn]] void confess(const std::string& message);
// Warns with a full stack trace (on standard error).
void cluck(const std::string& message);

}  // namespace Zembra::PwCache::Helpers
