#include "proc/services_command.h"

#include <array>

#include "data/panel_paths.h"
#include "data/pattern.h"
#include "proc/ps_parser.h"

namespace Zembra::Services::Command {

namespace {

// Plain pre-tests of the patterns that follow them.
constexpr std::string_view kLogWatcher = "logvexd";     // A
constexpr std::string_view kMailAccess = "dovecot/";    // B
constexpr std::string_view kStart = "start";            // C
constexpr std::string_view kStop = "stop";              // D
// Plain texts that mark a command line as never a service (E to I, then K
// to N).
const std::array<std::string, 5>& first_texts() {
  static const std::array<std::string, 5> texts = {
      // E: the restart command itself, where it is installed
      std::string(PanelPaths::BIN_DIR) + "/" + std::string(PanelPaths::RESTART_COMMAND_STEM),
      "/scripts/restartsrv",         // F: the panel's restart scripts
      "tail -f ",                    // G: somebody watching a log
      "zembra-tailwatchd",           // H: the log-tail monitor
      "/usr/local/zembra/scripts/",  // I: panel scripts run directly
  };
  return texts;
}
constexpr std::array<std::string_view, 4> kLastTexts = {
    "zembra-chksrvd",       // K: the service monitor
    "zembra-queueprocd",    // L: the panel's task queue
    "zembra-upcp",          // M: the panel's update run
    "zembra-backup",        // N: the panel's backups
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
