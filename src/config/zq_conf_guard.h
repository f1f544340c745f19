// Zembra::Config::ZqConfGuard: one load of the server configuration, with
// the file's handle and lock when the process is root; the lock is released
// (and the JSON cache rewritten) when the guard goes, in the process that
// made it only.  Process-wide it keeps the memory cache of the
// configuration.  Most callers want Zembra::Config::LoadZqConf instead.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/load_config.h"
#include "fileutils/fd.h"
#include "fileutils/flock.h"

namespace Zembra::Config {

using ConfigMap = std::map<std::string, std::string>;
using SharedConfig = std::shared_ptr<const ConfigMap>;

// What a guard is asked to do.
struct ZqConfGuardOptions {
  // Take the file's lock and allow writing; unset: whether the effective uid is 0.
  std::optional<bool> use_lock{};
  // Skip validation and saving.
  bool no_validate = false;
  // A read-only load that may stop at a valid cache.
  bool loadzqconf = false;
};

class ZqConfGuard {
 public:
  // Validation, notifications, saving and the cache writer (zq_conf_guard_core.h).
  struct CORE;

  using Options = ZqConfGuardOptions;

  // ---- process-wide state ----
  // The memory cache, and the configuration file's modification time it
  // belongs to (0: none).
  static inline SharedConfig MEM_CACHE;
  static inline time_t MEM_CACHE_ZEMBRA_CONFIG_MTIME = 0;
  // For programs that run without files: while set, every guard takes its
  // data from here (a null pointer: an empty map) and touches no file.
  static inline std::optional<SharedConfig> memory_only;
  // True while a file load runs.
  static inline bool IN_LOAD = false;
  // Fixed for the process; off in this command.
  static inline bool DAEMON = false;
  // Attempts of the cache read loop.
  static constexpr int kCacheReadAttempts = 10;
  // Debug level from which each cache decision is logged.
  static constexpr int kCacheLogLevel = 5;
  // For tests: runs before each read of the cache file.
  static inline std::function<void()> _before_cache_read;
  // For tests: runs in a save once the new file is written and locked,
  // before it takes the configuration's name.
  static inline std::function<void()> _before_save_rename;

  explicit ZqConfGuard(Options options = {});
  ~ZqConfGuard();
  ZqConfGuard(const ZqConfGuard&) = delete;
  ZqConfGuard& operator=(const ZqConfGuard&) = delete;

  // (cache map or null, valid).
  static std::pair<SharedConfig, bool> get_cache();
  // A zero time is taken from the respective file (0 when it cannot be read).
  static bool _cache_is_valid(time_t config_mtime = 0, time_t cache_mtime = 0);
  static void clearcache();
  static bool _is_daemon() { return DAEMON; }

  // Reads the configuration file into `data`.
  void load_zqconf_file();
  // A copy of data, else of cache, else empty.
  ConfigMap config_copy() const;
  // Closes the locked handle, letting CORE rewrite the cache first.
  void release_lock();

  // ---- handed to CORE ----
  void set(const std::string& key, const std::string& value);
  std::vector<std::string> find_missing_keys();
  bool validate_keys();
  bool notify_and_save_if_changed();
  void log_missing_values();
  void notify_missing_file();
  bool save();
  void abort();
  bool _update_cache();
  std::string _server_locale();

  // ---- fields ----
  const std::string& config_file() const { return config_file_; }
  pid_t pid() const { return pid_; }
  bool use_lock() const { return use_lock_; }
  bool no_validate() const { return no_validate_; }
  bool loadzqconf() const { return loadzqconf_; }
  const std::shared_ptr<ConfigMap>& data() const { return data_; }
  const SharedConfig& cache() const { return cache_; }
  bool cache_is_valid() const { return cache_is_valid_; }
  bool is_missing() const { return is_missing_; }
  // Opened for update, with the exclusive lock: every guard of a root
  // process but a read-only load that a valid cache answered.
  bool rw() const { return rw_; }
  // Why a guard made for updating could not open the file for update (a
  // read-only file system, an immutable file): it was read read-only with
  // the shared lock instead, and a save refuses.  Empty otherwise.
  const std::string& read_only_reason() const { return read_only_reason_; }
  bool is_locked() const { return is_locked_; }
  int fh() const { return fh_.get(); }
  bool modified() const { return modified_; }
  // The version of the configuration file that `data` holds (the one read,
  // or the one this guard saved); unset when none was read.
  const std::optional<LoadConfig::FileVersion>& read_version() const { return read_version_; }
  const ConfigMap& changes() const { return changes_; }

 private:
  friend struct CORE;
  std::string config_file_;
  pid_t pid_;
  bool modified_ = false;  // set() changed data
  ConfigMap changes_;      // what set() changed
  bool use_lock_;
  bool no_validate_;
  bool loadzqconf_;
  std::shared_ptr<ConfigMap> data_;
  SharedConfig cache_;
  bool cache_is_valid_ = false;
  bool is_missing_ = false;
  bool rw_ = false;
  std::string read_only_reason_;
  std::optional<LoadConfig::FileVersion> read_version_;
  // The entries of that version as the file holds them, without changes
  // not saved yet: what the cache is made of.
  SharedConfig file_data_;
  FileUtils::Fd fh_;
  std::optional<FileUtils::Flock> lock_;
  bool is_locked_ = false;
};

}  // namespace Zembra::Config
