// Paths of the fixture programs in <build>/tests/fixtures.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace Zembra::Test {

inline std::string fixture_path(const std::string& name) {
  if (const char* b = std::getenv("ZEMBRA_BUILD_DIR")) return std::string(b) + "/tests/fixtures/" + name;
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  // readlink does not terminate the buffer, so the string is built from the returned length.
  std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string(".");
  // After a failed readlink dir is "."; rfind gives npos, substr keeps it whole, and the result
  // starts with "./fixtures/".
  dir = dir.substr(0, dir.rfind('/'));
  return dir + "/fixtures/" + name;
}

inline std::string child() { return fixture_path("saferun_child"); }

}  // namespace Zembra::Test
