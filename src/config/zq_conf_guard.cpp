/*
 * Loads the server configuration and holds the file's handle and lock while the guard lives. The
 * constructor asks get_cache first; a read-only load stops at a valid cache, and other guards go
 * on to the file and, when they lock, to the key checks and a save. The map of a valid cache file
 * is kept in static members and serves later guards until the configuration's time changes. The
 * destructor calls release_lock, which has the cache rewritten before the lock goes. Work on keys,
 * saving and cache writing is handed to CORE.
 */
#include "config/zq_conf_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "config/config_files.h"
#include "config/load_config.h"
#include "config/zq_conf_guard_core.h"
#include "data/json.h"
#include "data/time_hires.h"
#include "errors/carp.h"
#include "errors/destruct.h"
#include "errors/errno_guard.h"
#include "errors/exception.h"
#include "logging/debug.h"

namespace Zembra::Config {

namespace {

constexpr const char* kNestedLoad = "A load of the server configuration started while another one runs.";
constexpr const char* kReaderFailed = "The system failed to read the server configuration file “{}”: {}";
constexpr const char* kReaderDefaultError = "unknown error";
constexpr const char* kNoLock = "The server configuration file “{}” could not be locked.";
constexpr const char* kNoHandle = "The server configuration file “{}” gave no file handle.";
constexpr const char* kGarbage =
    "The server configuration file “{}” has {} line(s) that are no “key=value” entry (first: line {}); "
    "they are ignored.";

// Errors of an open for update that an open for reading may not share.
bool cannot_be_updated(int err) { return err == EROFS || err == EPERM || err == EACCES || err == ETXTBSY; }

// 0 stands for a file that cannot be examined, so callers test for 0 before they compare times.
time_t mtime_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mtime;
}

bool cache_logging() { return Debug::debug_level() >= ZqConfGuard::kCacheLogLevel; }

void cache_log(const std::string& line) {
  if (cache_logging()) Debug::log_info(line);
}

// The cache file's content as a map; null for anything but a JSON object.
std::shared_ptr<ConfigMap> read_cache_file(const std::string& path) {
  try {
    JSON::Value v = JSON::LoadFile(path);
    if (!v.is_object()) return nullptr;
    auto map = std::make_shared<ConfigMap>();
    // Values that are not scalars are left out, since the map holds text only.
    for (const auto& [k, val] : v.as_object())
      if (val.is_scalar()) (*map)[k] = val.to_text();
    return map;
  } catch (const std::exception&) {
    return nullptr;  // unreadable, not JSON, truncated: no cache
  }
}

}  // namespace

ZqConfGuard::ZqConfGuard(Options options)
    : config_file_(ConfigFiles::zembra_config_file),
      pid_(::getpid()),
      use_lock_(options.use_lock.value_or(::geteuid() == 0)),
      no_validate_(options.no_validate),
      loadzqconf_(options.loadzqconf) {
  if (memory_only) {
    // The guard gets its own copy, so a set() on it does not reach the shared map.
    data_ = *memory_only ? std::make_shared<ConfigMap>(**memory_only) : std::make_shared<ConfigMap>();
    return;
  }
  std::tie(cache_, cache_is_valid_) = get_cache();
  // The file is not opened in this case: data_ stays null, no lock is held, and config_copy
  // answers from cache_.
  if (loadzqconf_ && cache_is_valid_) return;
  load_zqconf_file();
  if (DAEMON || no_validate_ || !use_lock_) return;
  find_missing_keys();
  validate_keys();
  notify_and_save_if_changed();
}

ZqConfGuard::~ZqConfGuard() {
  if (::geteuid() != 0 || memory_only) return;
  if (!lock_) return;
  if (Destruct::in_dangerous_global_destruction()) return;
  // A destructor is noexcept by default, so an exception leaving it would end the program; it
  // becomes a warning instead.
  try {
    release_lock();
  } catch (const std::exception& e) {
    Carp::warn(e.what());
  }
}

bool ZqConfGuard::_cache_is_valid(time_t config_mtime, time_t cache_mtime) {
  if (!cache_mtime) cache_mtime = mtime_of(ConfigFiles::zembra_config_cache_file);
  if (!cache_mtime) return false;
  if (!config_mtime) config_mtime = mtime_of(ConfigFiles::zembra_config_file);
  if (!config_mtime) return false;
  // _update_cache stamps the cache file one second past the configuration's time, so a
  // configuration time of 1000 goes only with a cache time of 1001. The exact match also rejects a
  // configuration that was replaced by one with an older time, which a plain “cache is newer” test
  // would accept.
  return config_mtime + 1 == cache_mtime;
}

void ZqConfGuard::clearcache() {
  // The time has to go together with the map, because loadzqconf_not_copy looks at the time alone
  // to decide whether to ask the cache.
  MEM_CACHE_ZEMBRA_CONFIG_MTIME = 0;
  MEM_CACHE.reset();
}

std::pair<SharedConfig, bool> ZqConfGuard::get_cache() {
  const std::string& cache_file = ConfigFiles::zembra_config_cache_file;
  // Taken before the cache is read: if the configuration's time changes during the read, the map
  // is stored under the old time and the next call finds a mismatch.
  const time_t config_mtime = mtime_of(ConfigFiles::zembra_config_file);

  if (MEM_CACHE && config_mtime && config_mtime == MEM_CACHE_ZEMBRA_CONFIG_MTIME) {
    cache_log("The server configuration comes from the memory cache.");
    return {MEM_CACHE, true};
  }
  clearcache();

  struct stat st {};
  if (::stat(cache_file.c_str(), &st) != 0) {
    cache_log(fmt::format("The server configuration cache “{}” does not exist.", cache_file));
    return {nullptr, false};
  }
  // A FIFO or a device there is never read: it would hold the run.
  if (!S_ISREG(st.st_mode)) {
    cache_log(fmt::format("The server configuration cache “{}” is not a regular file.", cache_file));
    return {nullptr, false};
  }
  time_t before = st.st_mtime;
  time_t after = 0;
  std::shared_ptr<ConfigMap> result;
  // A rewrite of the cache during the read shows as a changed modification
  // time; the read is repeated against the new time, so one rewrite costs
  // one more read.
  for (int attempt = 0; attempt < kCacheReadAttempts; ++attempt) {
    if (attempt) before = after;
    cache_log(fmt::format("Reading the server configuration cache (cache time {}, configuration time {}, "
                          "memory cache time {}, now {}).",
                          before, config_mtime, MEM_CACHE_ZEMBRA_CONFIG_MTIME, ::time(nullptr)));
    if (_before_cache_read) _before_cache_read();
    result = read_cache_file(cache_file);
    after = mtime_of(cache_file);
    // If the time was 50 before the read and is 60 after it, the next round compares with 60. A
    // cache deleted meanwhile gives 0 and then ends the loop without a map. When the attempts run
    // out, the last map read still has to pass the validity test below.
    if (after == before) break;
    cache_log("The server configuration cache changed while it was read; reading it again.");
    TimeHiRes::sleep(1);
  }

  if (result && !result->empty()) {
    if (_cache_is_valid(config_mtime, after)) {
      cache_log("The server configuration cache is valid.");
      MEM_CACHE = result;
      MEM_CACHE_ZEMBRA_CONFIG_MTIME = config_mtime;
      return {result, true};
    }
    cache_log("The server configuration cache is stale.");
    // The stale map is still handed over: the guard keeps it in cache_, but the false makes it
    // read the file.
    return {result, false};
  }
  cache_log("The server configuration cache is empty or unreadable.");
  return {nullptr, false};
}

void ZqConfGuard::load_zqconf_file() {
  if (IN_LOAD) throw Exception::create_base_raw(Carp::safe_longmess(kNestedLoad));
  // The destructor puts the flag back on every way out, so a load that throws does not make later
  // loads look nested.
  struct InLoad {
    bool saved = IN_LOAD;
    InLoad() { IN_LOAD = true; }
    ~InLoad() { IN_LOAD = saved; }
  } in_load;

  // Entries are gathered in a separate map that becomes data_ only after the read succeeded, so a
  // load that throws leaves data_ as it was.
  auto target = std::make_shared<ConfigMap>();
  struct stat st {};
  // Recorded before the file is created below, so that CORE can still report that it was missing.
  is_missing_ = ::stat(config_file_.c_str(), &st) != 0;
  if (!use_lock_ && is_missing_) return;
  if (use_lock_ && is_missing_) {
    // Created empty, root's, 0644; a failure is passed over.
    ErrnoGuard keep;
    // O_EXCL and O_NOFOLLOW make the open fail when something already has the name, so the owner
    // and mode of an existing file are not touched. The new file stays 0600 until its owner is
    // set.
    int fd = ::open(config_file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      (void)!::fchown(fd, 0, 0);
      (void)!::fchmod(fd, 0644);
      ::close(fd);
    }
  }
  // A guard made for updating opens the file for update whatever the cache
  // says; only a read-only load may take the shared lock of a reader.
  rw_ = use_lock_ && !(loadzqconf_ && cache_is_valid_);

  errno = 0;
  read_only_reason_.clear();
  LoadConfig::Result r = LoadConfig::loadConfig(
      config_file_, *target,
      {.lock = use_lock_, .keep_handle = true, .rw = rw_, .ignore_garbage = true});
  if (rw_ && !r.result && !r.fh && cannot_be_updated(r.error_number)) {
    // A file that cannot be opened for update (a read-only file system, an
    // immutable file) is still the configuration: it is read read-only,
    // with a reader's shared lock, and only a save refuses.
    read_only_reason_ = r.error.empty() ? errno_text(r.error_number) : r.error;
    rw_ = false;
    // Entries that the first attempt may have left are dropped, so the map comes from the second
    // read alone.
    target->clear();
    errno = 0;
    r = LoadConfig::loadConfig(config_file_, *target,
                               {.lock = use_lock_, .keep_handle = true, .rw = false, .ignore_garbage = true});
  }
  // A file that does not exist is no failure here; another error that left neither a result nor a
  // handle is thrown.
  if (!r.result && !r.fh && r.error_number != ENOENT) {
    throw Exception::create_base_raw(Carp::safe_longmess(
        fmt::format(kReaderFailed, config_file_, r.error.empty() ? kReaderDefaultError : r.error)));
  }
  if (r.garbage_lines)
    Debug::log_warn(fmt::format(kGarbage, config_file_, r.garbage_lines, r.first_garbage_line));
  fh_ = std::move(r.fh);
  lock_ = std::move(r.lock);
  read_version_ = r.version;
  data_ = target;
  // This is a second map because set() writes into the one data_ points to, and unsaved changes
  // must not reach the cache.
  file_data_ = std::make_shared<const ConfigMap>(*target);
  if (use_lock_) {
    if (!lock_) Debug::log_warn(fmt::format(kNoLock, config_file_));
    if (!fh_) Debug::log_warn(fmt::format(kNoHandle, config_file_));
  }
  is_locked_ = lock_.has_value();
  if (!MEM_CACHE) MEM_CACHE = std::make_shared<const ConfigMap>(*target);
}

ConfigMap ZqConfGuard::config_copy() const {
  if (data_) return *data_;
  if (cache_) return *cache_;
  return {};
}

void ZqConfGuard::release_lock() {
  // A child made by fork has a copy of the guard but another pid, so it leaves cache and lock to
  // the parent. A flock lock belongs to the open file that both share, and an unlock in the child
  // would drop the parent's lock.
  if (!use_lock_ || !pid_ || pid_ != ::getpid() || !lock_) return;
  // The cache is rewritten while the lock is still held.
  try {
    _update_cache();
  } catch (const std::exception& e) {
    Carp::warn(e.what());
  }
  // Reached also when the cache write failed, so the lock is given up either way. The emptied
  // lock_ makes a second call, such as the destructor's after an explicit release, return at once.
  fh_.close();
  lock_.reset();
  is_locked_ = false;
}

// This changes data_ and records the change, but the file is written only by save(). A caller that
// sets a key has to save before the guard goes, since release_lock rewrites the cache and not the
// configuration.
void ZqConfGuard::set(const std::string& key, const std::string& value) { CORE::set(*this, key, value); }
std::vector<std::string> ZqConfGuard::find_missing_keys() { return CORE::find_missing_keys(*this); }
bool ZqConfGuard::validate_keys() { return CORE::validate_keys(*this); }
bool ZqConfGuard::notify_and_save_if_changed() { return CORE::notify_and_save_if_changed(*this); }
void ZqConfGuard::log_missing_values() { CORE::log_missing_values(*this); }
void ZqConfGuard::notify_missing_file() { CORE::notify_missing_file(*this); }
bool ZqConfGuard::save() { return CORE::save(*this); }
void ZqConfGuard::abort() { CORE::abort(*this); }
bool ZqConfGuard::_update_cache() { return CORE::_update_cache(*this); }
std::string ZqConfGuard::_server_locale() { return CORE::_server_locale(*this); }

}  // namespace Zembra::Config
