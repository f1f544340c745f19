/*
 * Serves the configuration through a guard made for a read-only load, as a private copy or as the
 * shared map.
 */
#include "config/load_zq_conf.h"

namespace Zembra::Config::LoadZqConf {

ConfigMap loadzqconf() {
  ZqConfGuard guard({.loadzqconf = true});
  return guard.config_copy();
}

SharedConfig loadzqconf_not_copy() {
  if (!ZqConfGuard::memory_only && ZqConfGuard::MEM_CACHE_ZEMBRA_CONFIG_MTIME) {
    auto [cache, valid] = ZqConfGuard::get_cache();
    if (valid) return cache;
  }
  ZqConfGuard guard({.loadzqconf = true});
  // Data is set when the guard read the file, so it goes before a cache that may be stale.
  if (guard.data()) return guard.data();
  if (guard.cache()) return guard.cache();
  return std::make_shared<const ConfigMap>();
}

}  // namespace Zembra::Config::LoadZqConf
