// Zembra::Env: the environment that children and daemons start with.
#pragma once

#include <string>
#include <vector>

namespace Zembra::Env {

// Names of the variables that survive cleaning, separated by whitespace.
extern const char* const SAFE_ENV_VARS;
// The value that PATH gets.
extern const char* const SAFE_PATH;
// The two names removed by clean_env with http_purge.
extern const char* const HTTP_PURGE_VARS[2];

struct CleanEnvOptions {
  std::vector<std::string> keep;    // survive besides the safe list
  std::vector<std::string> remove;  // never survive, even when safe or kept
  bool http_purge = false;
};

// Removes every variable of the process environment that is not on the
// safe list (plus keep, minus remove).
void clean_env(const CleanEnvOptions& options = {});
std::string get_safe_env_vars();
// The safe list split into names, in list order.
std::vector<std::string> get_safe_env_var_names();
std::string get_safe_path();
// Sets PATH to the safe path and returns it.
std::string set_safe_path();

}  // namespace Zembra::Env
