/*
 * Compares the token in the environment with the first line of the marker file, and ends the
 * process unless they match.
 */
#include "support/sandbox_check.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace Zembra::Test {

bool in_sandbox() {
  const char* token = std::getenv(kSandboxEnv);
  // An empty token is refused, so it cannot match an empty first line.
  if (!token || !*token) return false;
  std::ifstream in(kSandboxMarker);
  std::string content;
  if (!std::getline(in, content)) return false;
  return content == token;
}

void require_sandbox(const char* program) {
  if (in_sandbox()) return;
  std::fprintf(stderr,
               "%s: refusing to run outside the throwaway root; run it through "
               "tests/sandbox/sandbox (ctest does).\n",
               program ? program : "test");
  std::exit(2);
}

}  // namespace Zembra::Test
