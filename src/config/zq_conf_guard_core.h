// Zembra::Config::ZqConfGuard::CORE: what a configuration guard does beyond
// loading: required keys, validation, changes and saving, and the writer of
// the JSON cache.  Reached through the guard's forwarders.
#pragma once

#include <string>
#include <vector>

#include "config/zq_conf_guard.h"

namespace Zembra::Config {

struct ZqConfGuard::CORE {
  // Keys a configuration should hold; a missing one is logged, never invented.
  static inline std::vector<std::string> REQUIRED_KEYS = {};
  // Locale used when the configuration names none.
  static constexpr const char* kDefaultLocale = "en";
  static constexpr const char* kLocaleKey = "server_locale";

  // Changes one entry in the guard's data; saved by save().
  static void set(ZqConfGuard& g, const std::string& key, const std::string& value);
  static std::vector<std::string> find_missing_keys(ZqConfGuard& g);
  // Values must be single lines: true when all are.
  static bool validate_keys(ZqConfGuard& g);
  static bool notify_and_save_if_changed(ZqConfGuard& g);
  static void log_missing_values(ZqConfGuard& g);
  static void notify_missing_file(ZqConfGuard& g);
  // Writes the changes into the file (other lines kept as they are), only
  // while the guard holds the file open for update and locked.  A key with
  // a control character or "=", a value with a line break, and a change
  // that would not read back as given are refused (logged, false).  A file
  // replaced by rename since it was read is opened and locked again, and
  // the changes go into the current one; a key given on several lines ends
  // on one line, its last.  The file is replaced by rename; the guard then
  // holds the new file, open and locked (it was locked before it took the
  // name), so later saves build on this one and the lock never lapses, and
  // its data is the parse of the text written.
  static bool save(ZqConfGuard& g);
  // Forgets the changes.
  static void abort(ZqConfGuard& g);
  // Writes the JSON cache of the entries of the version the guard read or
  // saved (changes not saved are not in it), with that version's time plus
  // one second, only while the file is still that
  // version, and not when the cache is valid already or that version is of
  // the current second (an edit later in that second would not change its
  // time).  True when the cache is valid afterwards.
  static bool _update_cache(ZqConfGuard& g);
  static std::string _server_locale(ZqConfGuard& g);
};

}  // namespace Zembra::Config
