// Helpers shared by the end-to-end tests: running a program and reading
// what it printed, the test environment, and systemd's view of a unit.
#pragma once

#include <string>
#include <vector>

namespace SystemSupport {

struct Ran {
  int status = -1;  // exit code, or 128 + signal
  std::string out, err;
  // Standard output followed by standard error.
  std::string all() const { return out + err; }
};

// Seconds a program run by `run` may take before it is ended.
extern int run_timeout;

// Runs PROGRAM with ARGS (environment kept) and waits for it.
Ran run(const std::string& program, const std::vector<std::string>& args = {});
Ran systemctl(const std::vector<std::string>& args);
// The value of PROP of UNIT as systemctl shows it, without its newline.
std::string show(const std::string& unit, const std::string& prop);

// The variable's value, or "" when unset.
std::string env(const char* name);
// The whole file, or "" when it cannot be read.
std::string slurp(const std::string& path);
// Status and both outputs, for a failure message.
std::string describe(const Ran& r);

}  // namespace SystemSupport
