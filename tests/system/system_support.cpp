#include "system/system_support.h"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "saferun/object.h"

namespace SystemSupport {

int run_timeout = 300;

Ran run(const std::string& program, const std::vector<std::string>& args) {
  Zembra::SafeRun::Options o;
  o.program = program;
  o.args = args;
  o.keep_env = true;
  o.timeout = run_timeout;
  Zembra::SafeRun::Object r(std::move(o));
  Ran ran;
  int st = r.CHILD_ERROR().value_or(0);
  ran.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  ran.out = r.stdout();
  ran.err = r.stderr();
  return ran;
}

Ran systemctl(const std::vector<std::string>& args) { return run("/usr/bin/systemctl", args); }

std::string show(const std::string& unit, const std::string& prop) {
  std::string v = systemctl({"show", "-p", prop, "--value", "--", unit}).out;
  while (!v.empty() && v.back() == '\n') v.pop_back();
  return v;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string describe(const Ran& r) {
  return "status " + std::to_string(r.status) + "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

}  // namespace SystemSupport
