#include "fileutils/find_bin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fileutils/scratch_dir.h"

namespace {

namespace FB = Zembra::FindBin;

class FindBin : public Zembra::Test::ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    saved_ = FB::DEFAULT_PATH;
    FB::_clear_cache();
    for (const char* d : {"one", "two", "three"}) ::mkdir(path(d).c_str(), 0755);
  }
  void TearDown() override {
    FB::DEFAULT_PATH = saved_;
    FB::_clear_cache();
    ScratchDir::TearDown();
  }
  std::vector<std::string> saved_;
};

TEST_F(FindBin, SearchesInOrderAndRemembersOnlyFinds) {
  FB::DEFAULT_PATH = {path("missing-dir"), path("one"), path("two")};
  EXPECT_FALSE(FB::findbin("tool"));
  put(path("two/tool"), "#!/bin/sh\n", 0755);
  EXPECT_EQ(FB::findbin("tool").value_or("-"), path("two/tool")) << "a miss must not be cached";
  ::unlink(path("two/tool").c_str());
  EXPECT_EQ(FB::findbin("tool").value_or("-"), path("two/tool")) << "a find is answered from the cache";
  EXPECT_FALSE(FB::findbin("tool", {}, FB::Cache::Skip));
  EXPECT_FALSE(FB::findbin(""));
}

TEST_F(FindBin, SkipsWhatIsNotExecutable) {
  put(path("one/tool"), "data", 0644);
  ::mkdir(path("two/tool").c_str(), 0755);
  put(path("three/tool"), "#!/bin/sh\n", 0700);
  EXPECT_EQ(FB::findbin("tool", {path("one"), path("two"), path("three")}).value_or("-"), path("three/tool"));
  EXPECT_EQ(FB::get_path({}), FB::DEFAULT_PATH);
  EXPECT_EQ(FB::get_path({"/x"}), std::vector<std::string>{"/x"});
}

}  // namespace
