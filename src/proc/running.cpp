#include "proc/running.h"

#include "errors/exception.h"
#include "proc/services_command.h"
#include "pwcache/pw_utils.h"

namespace Zembra::ProcessCheck {

namespace {

Pattern compile_option(const std::variant<std::string, Pattern>& option) {
  if (auto p = std::get_if<Pattern>(&option)) return *p;
  const std::string& text = std::get<std::string>(option);
  if (text.empty()) throw Exception::create("MissingParameter", {{"name", "pattern"}});
  return Pattern::compile(Pattern::quote(text), true);
}

}  // namespace

Running::Running(const RunningOptions& o)
    : pattern_(compile_option(o.pattern)),
      pattern_text_(std::holds_alternative<std::string>(o.pattern) ? std::get<std::string>(o.pattern)
                                                                   : pattern_.source()),
      pid_(std::string_view(o.pid)),
      uid_(PwUtils::normalize_to_uid(o.user)),
      use_services_ignore_(o.use_services_ignore) {}

int Running::check_all() {
  auto suppressor = Exception::get_stack_trace_suppressor();
  std::string found;
  for (const auto& w : pid_.cmdline()) {
    if (!found.empty()) found += ' ';
    found += w;
  }
  if (!pattern_.search(found))
    throw Exception::create("Proc::CommandMismatch",
                            {{"pid", pid_.pid()}, {"pattern", pattern_text_}, {"cmdline", found}});
  if (use_services_ignore_ && Services::Command::should_ignore_this_command(found))
    throw Exception::create("Proc::IgnoredCommand", {{"pid", pid_.pid()}, {"cmdline", found}});
  std::string actual = std::to_string(pid_.uid());
  if (actual != uid_)
    throw Exception::create("Proc::OwnerMismatch",
                            {{"pid", pid_.pid()}, {"expected_uid", uid_}, {"actual_uid", actual}});
  return 1;
}

}  // namespace Zembra::ProcessCheck
