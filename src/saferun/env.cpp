/*
 * Reduces the process environment to an allowed set of names and supplies a fixed PATH. clean_env
 * builds the allowed set, compares the live environment with it and unsets the rest. It leaves the
 * value of PATH alone; set_safe_path replaces that separately.
 */
#include "saferun/env.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <sstream>

namespace Zembra::Env {

const char* const SAFE_ENV_VARS =
    "LANG LANGUAGE LC_ALL LC_CTYPE LC_COLLATE LC_MESSAGES LC_MONETARY LC_NUMERIC LC_TIME "
    "PATH TERM TZ HOME USER LOGNAME SHELL TMP TEMP TMPDIR "
    "SVCBOUNCE ZEMBRA_BASE_INSTALL ZEMBRA_RPM_LOCKED_IN_PARENT PYTHONIOENCODING";
const char* const SAFE_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
const char* const HTTP_PURGE_VARS[2] = {"HTTP_COOKIE", "HTTP_AUTHORIZATION"};

extern "C" char** environ;

std::vector<std::string> get_safe_env_var_names() {
  std::vector<std::string> names;
  std::istringstream in(SAFE_ENV_VARS);
  for (std::string n; in >> n;) names.push_back(n);
  return names;
}

void clean_env(const CleanEnvOptions& options) {
  int saved_errno = errno;
  auto names = get_safe_env_var_names();
  std::set<std::string> keep(names.begin(), names.end());
  keep.insert(options.keep.begin(), options.keep.end());
  // Erasing comes after both inserts, so removal wins over the safe list and over keep. The same
  // order makes http_purge drop HTTP_COOKIE even when the caller kept it.
  for (const auto& n : options.remove) keep.erase(n);
  if (options.http_purge)
    for (const char* n : HTTP_PURGE_VARS) keep.erase(n);

  // Names are collected first because unsetenv shifts the entries of environ, and removing during
  // the walk would skip some.
  std::vector<std::string> doomed;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    std::string name = eq == std::string::npos ? entry : entry.substr(0, eq);
    if (!keep.count(name)) doomed.push_back(name);
  }
  for (const auto& n : doomed) ::unsetenv(n.c_str());
  errno = saved_errno;
}

std::string get_safe_env_vars() { return SAFE_ENV_VARS; }
std::string get_safe_path() { return SAFE_PATH; }

std::string set_safe_path() {
  ::setenv("PATH", SAFE_PATH, 1);
  return SAFE_PATH;
}

}  // namespace Zembra::Env
