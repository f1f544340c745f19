#include "svcbounce/bin_check.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

namespace Zembra::BinCheck {

namespace {
// The version check's answers: the success line on standard output, or
// the version found there and the failure line on standard error.
constexpr const char* kOkText = "BinCheck ok\n";
constexpr const char* kWrongVersionText = "Wrong version ";
constexpr const char* kFailureText = "Failed.";
// The resident-memory line of /proc/PID/status, and the report of it.
constexpr const char* kMemoryField = "VmRSS:";
constexpr const char* kMemoryText = "BaseMem RSS in kB: ";
// The runtime of this build: the C++ library level it was compiled for,
// in the numbering of the self-check.
constexpr double kBuiltRuntimeVersion = 5.042;
}  // namespace

double runtime_version() { return kBuiltRuntimeVersion; }

std::optional<int> process(const char* first) {
  if (!first) return std::nullopt;
  if (std::strcmp(first, kVersionCheckWord) == 0) return bincheck();
  if (std::strcmp(first, kMemoryWord) == 0) return basemem();
  return std::nullopt;
}

int bincheck() {
  if (runtime_version() != kExpectedRuntimeVersion) {
    std::fputs(fmt::format("{}{}\n", kWrongVersionText, runtime_version()).c_str(), stdout);
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", kFailureText);
    return 1;
  }
  std::fputs(kOkText, stdout);
  std::fflush(stdout);
  return 0;
}

int basemem() {
  std::ifstream in(fmt::format("/proc/{}/status", ::getpid()));
  std::string line;
  while (in && std::getline(in, line)) {
    if (line.find(kMemoryField) == std::string::npos) continue;
    size_t a = line.find_first_of("0123456789");
    if (a == std::string::npos) continue;
    size_t b = line.find_first_not_of("0123456789", a);
    std::fputs(fmt::format("{}{}\n", kMemoryText, line.substr(a, b - a)).c_str(), stdout);
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace Zembra::BinCheck
