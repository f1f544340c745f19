// Zembra::Config::LoadZqConf: the server configuration, read at most once
// per process while the configuration file's modification time stays the
// same (memory cache, then the JSON cache, then the file).
#pragma once

#include "config/zq_conf_guard.h"

namespace Zembra::Config::LoadZqConf {

// A copy the caller may change.
ConfigMap loadzqconf();
// The shared map: callers must not change it (it is const).
SharedConfig loadzqconf_not_copy();

}  // namespace Zembra::Config::LoadZqConf
