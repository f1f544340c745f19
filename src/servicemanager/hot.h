// Zembra::ServiceManager::Hot: the service class of services that can be
// restarted gracefully (by a signal, confirmed by a new pid-file time).
#pragma once

#include "servicemanager/base.h"

namespace Zembra::ServiceManager {

class Hot : public Base {
 public:
  static constexpr const char* kClassName = "Zembra::ServiceManager::Hot";
  std::string class_name() const override { return kClassName; }

  // Whether the graceful restart may be used on this server.
  virtual int is_graceful_restart_enabled() { return 1; }
  bool offers_restart_gracefully() const override { return true; }

 protected:
  Hot() = default;
};

}  // namespace Zembra::ServiceManager
