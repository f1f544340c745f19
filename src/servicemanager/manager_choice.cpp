#include "servicemanager/manager_choice.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "base/string_func.h"
#include "logging/logger.h"
#include "servicemanager/base.h"
#include "servicemanager/initd.h"
#include "servicemanager/run_context.h"
#include "servicemanager/systemd.h"

namespace Zembra::ServiceManager::ManagerChoice {

namespace {

constexpr const char* kNoServiceManagerWarning =
    "The service “{}” is not known to systemd; using its init script.";

}  // namespace

std::shared_ptr<ManagerInterface> choose(Base& srv) {
  const auto& args = RunContext::argv();
  bool marker = std::find(args.begin(), args.end(), kSystemdMarkerWord) != args.end();
  if (marker || RunContext::parent_is_init())
    return std::make_shared<Manager::Initd>(srv.service_name(), true);
  std::string unit = Base::_get_systemd_name(srv.service_name());
  if (auto record = RunContext::restart_library().has_service_via_systemd(unit))
    return std::make_shared<Manager::Systemd>(unit, *record);
  if (!StringFunc::env_true("ZEMBRA_BASE_INSTALL"))
    srv.logger()->warn(fmt::format(fmt::runtime(kNoServiceManagerWarning), srv.service_name()));
  return std::make_shared<Manager::Initd>(srv.service_name(), false);
}

}  // namespace Zembra::ServiceManager::ManagerChoice
