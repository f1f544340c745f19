#include "services/log_display.h"

#include "base/string_func.h"
#include "errors/exception.h"
#include "output/output.h"
#include "services/log.h"

namespace Zembra::Services::Log {

Display::Display(const Options& options) : options_(options) {
  if (options_.service.empty()) throw Exception::create("MissingParameter", {{"name", "service"}});
  if (!options_.output_obj) throw Exception::create("MissingParameter", {{"name", "output_obj"}});
}

int Display::show_startup_log() const {
  // Both texts are written by others (the service's daemon, its init
  // script, whatever logs through syslog): shown with their control
  // characters as escapes, their lines and tabs kept.
  using StringFunc::LineBreaks;
  auto [ok, log] = fetch_service_startup_log(options_.service, options_.service_via_systemd);
  if (ok && !log.empty())
    options_.output_obj->display_message_set(kStartupTitle, StringFunc::escape_control_characters(log, LineBreaks::Keep));
  auto [ok2, lines] = fetch_service_log_messages(options_.service, options_.service);
  if (ok2 && !lines.empty())
    options_.output_obj->display_message_set(kMessagesTitle,
                                             StringFunc::escape_control_characters(lines, LineBreaks::Keep));
  return 1;
}

}  // namespace Zembra::Services::Log
