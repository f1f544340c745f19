#include "proc/services_command.h"

#include <array>

#include "data/panel_paths.h"
#include "data/pattern.h"
#include "proc/ps_parser.h"

namespace Zembra::Services::Command {

namespace {

// Plain pre-tests of the patterns that follow them: the log watcher's
// workers, the mail-access server's helpers, and the start and stop commands.
constexpr std::string_view kLogWatcher = "logvexd";
constexpr std::string_view kMailAccess = "dovecot/";
constexpr std::string_view kStart = "start";
constexpr std::string_view kStop = "stop";
// Plain texts that mark a command line as never a service: these are tried
// before the interpreter rule,
const std::array<std::string, 5>& first_texts() {
  static const std::array<std::string, 5> texts = {
      // the restart command itself, where it is installed
      std::string(PanelPaths::BIN_DIR) + "/" + std::string(PanelPaths::RESTART_COMMAND_STEM),
      "zembra-restart",              // the panel's restart scripts
      "tail -f ",                    // somebody watching a log
      "zembra-logtail",              // the panel's log-tail follower
      "/usr/local/zembra/scripts/",  // panel scripts run directly
  };
  return texts;
}
// and these after it.
constexpr std::array<std::string_view, 4> kLastTexts = {
    "monvexd",           // the service monitor
    "zembra-taskqueue",  // the panel's task queue
    "zembra-update",     // the panel's update run
    "zembra-backup",     // the panel's backups
};

const Pattern& re(int which) {
  static const std::array<Pattern, 7> patterns = {
      Pattern::compile(R"(\blogvexd - [A-Za-z])"),
      Pattern::compile(R"(\bdovecot/(?:anvil|log|pop|config|lmtp|imap|auth)\b)"),
      Pattern::compile(R"(^(?:start|stop)\S+)"),
      Pattern::compile(R"(/(?:start|stop)\S+)"),
      Pattern::compile(R"(/3rdparty(?:/perl/[0-9]+)?/bin/spamd)"),
      Pattern::compile(R"(perl\s+.*/scripts)"),
      Pattern::compile(R"(perl\s+.*/usr/local/zembra)"),
  };
  return patterns[static_cast<size_t>(which)];
}

bool has(std::string_view line, std::string_view text) { return line.find(text) != std::string_view::npos; }

}  // namespace

int should_ignore_this_command(std::string_view line) {
  if (has(line, kLogWatcher) && re(0).search(line)) return 1;
  if (has(line, kMailAccess) && re(1).search(line)) return 1;
  if ((has(line, kStart) || has(line, kStop)) && (re(2).search(line) || re(3).search(line))) return 1;
  for (const auto& t : first_texts())
    if (has(line, t)) return 1;
  const std::string& interpreter = PsParser::KNOWN_INTERPRETERS[6];
  if (has(line, interpreter) && !re(4).search(line) && (re(5).search(line) || re(6).search(line)))
    return 1;
  for (auto t : kLastTexts)
    if (has(line, t)) return 1;
  return 0;
}

}  // namespace Zembra::Services::Command
