// A fresh directory under /tmp for one test, removed with its content after.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace Zembra::Test {

// Base fixture: SetUp creates the directory, the helpers work on paths inside it, and TearDown
// removes it.
class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/fileutils-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // With an error code, remove_all reports trouble without throwing, so a failed cleanup does
    // not fail the test.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // Names in the top level only, hidden ones included. They are sorted because directory order is
  // unspecified and the tests compare whole lists.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  static mode_t mode_of(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // Truncates an existing file and follows a link at p. The closing chmod gives the exact mode
  // whatever the umask or the earlier mode was.
  static void put(const std::string& p, const std::string& content, mode_t mode = 0644) {
    FILE* f = std::fopen(p.c_str(), "w");
    ASSERT_NE(f, nullptr) << p;
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    ::chmod(p.c_str(), mode);
  }
  static std::string get(const std::string& p) {
    std::string out;
    FILE* f = std::fopen(p.c_str(), "r");
    // A marker instead of an empty string keeps a file that cannot be opened distinct from an
    // empty one.
    if (!f) return "<missing>";
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
  }

  std::string dir_;
};

}  // namespace Zembra::Test
