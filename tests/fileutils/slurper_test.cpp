/*
 * Checks reading and writing of small files, splitting into lines and listing of directories, with
 * results compared against files made in the scratch directory. Failures are expected as
 * exceptions that carry the error number and the path.
 */
#include "fileutils/slurper.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <gtest/gtest.h>

#include "errors/exception.h"
#include "fileutils/scratch_dir.h"

namespace {

class Slurper : public Zembra::Test::ScratchDir {};

TEST_F(Slurper, LinesDirectoriesAndWrites) {
  struct Case {
    std::string content;
    std::vector<std::string> lines;
  };
  // Line ends are stripped and empty lines at the end are dropped, so "\n\n" gives no lines at
  // all. Empty lines at the start or in the middle stay: "\nx" gives "" and "x".
  for (const Case& c : {Case{"a\nb\n", {"a", "b"}}, Case{"a\n\nb", {"a", "", "b"}}, Case{"", {}},
                        Case{"\n\n", {}}, Case{"\nx", {"", "x"}}}) {
    put(path("f"), c.content);
    EXPECT_EQ(Zembra::Slurper::read_lines(path("f")), c.lines) << c.content;
  }
  EXPECT_THROW(Zembra::Slurper::read(path("missing")), Zembra::Exception);

  ASSERT_EQ(::mkdir(path("d").c_str(), 0755), 0);
  EXPECT_TRUE(Zembra::Slurper::read_dir(path("d")).empty());
  EXPECT_TRUE(Zembra::Slurper::write(path("d/x"), "1"));
  EXPECT_TRUE(Zembra::Slurper::write(path("d/y"), "2", 0640));
  auto names = Zembra::Slurper::read_dir(path("d"));
  // Sorting first keeps the check independent of the order in which read_dir answers.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(Zembra::Slurper::read(path("d/y")), "2");
  EXPECT_EQ(mode_of(path("d/y")), 0640u);
  try {
    // d/x is a regular file, so opening it as a directory fails with ENOTDIR.
    Zembra::Slurper::read_dir(path("d/x"));
    FAIL();
  } catch (const Zembra::Exception& e) {
    EXPECT_TRUE(e.isa("Zembra::Exception::IO::DirectoryOpenError")) << e.class_name();
    EXPECT_EQ(e.error_number(), ENOTDIR);
    EXPECT_EQ(e.get("path"), path("d/x"));
  }
}

}  // namespace
