#include "svcbounce/help.h"

#include <cstdio>

#include <fmt/format.h>

#include "base/string_func.h"

namespace Zembra::SvcBounce::Help {

namespace {
constexpr const char* kUsage =
    "Usage: svcbounce_{0} [options]\n"
    "       start{0} | stop{0} [options]\n"
    "\n"
    "Restarts, starts, stops, reloads, checks or reports the service {0}.\n"
    "\n"
    "Options:\n"
    "  --restart          restart the service (the default; starts a stopped one)\n"
    "  --stop             stop the service\n"
    "  --reload           reload the service, when it supports that\n"
    "  --status           report whether the service runs\n"
    "  --check            check that the service runs and is sane\n"
    "  --verbose          show progress, the startup log and the outcome\n"
    "  --debug            show debug lines (--nodebug: quiet again)\n"
    "  --graceful         restart gracefully where the service supports it\n"
    "  --nograceful       never restart gracefully\n"
    "  --attempt=N        this run is start attempt N (one try only)\n"
    "  --force            start even while the base installation runs\n"
    "  --tolerant         a service that is not installed or configured is no error\n"
    "  --html             report as HTML\n"
    "  --help             show this text\n";
}  // namespace

int usage(const std::optional<std::string>& service) {
  // The name comes from the command line: shown as text, never obeyed.
  std::string name = service && !service->empty() ? StringFunc::escape_control_characters(*service) : "SERVICE";
  std::fputs(fmt::format(fmt::runtime(kUsage), name).c_str(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace Zembra::SvcBounce::Help
