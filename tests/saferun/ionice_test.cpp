#include "saferun/ionice.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "base/value.h"
#include "data/json.h"
#include "saferun/fork_sync.h"

namespace Zembra {
namespace {

using Data::Value;

// Setting the idle class, asked for or kept, says nothing on the caller's
// standard error: the idle class has no levels, and the tool warns about
// every level it is given with it.
TEST(IONiceIdle, NoLevelForTheIdleClass) {
  char path[] = "/tmp/ionice-stderr-XXXXXX";
  int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  ForkSync f([file] {
    if (::dup2(file, 2) != 2) throw std::runtime_error("dup2");
    Value::Array out;
    out.emplace_back(IONice::ionice("idle", "7").value_or(-1));
    out.emplace_back(IONice::ionice("keep", "4").value_or(-1));
    out.emplace_back(IONice::get_ionice().value_or("<none>"));
    return out;
  });
  ::close(file);
  std::ifstream in(path);
  const std::string said(std::istreambuf_iterator<char>(in), {});
  ::unlink(path);
  ASSERT_EQ(f.return_values().size(), 3u) << f.exception();
  EXPECT_EQ(f.return_values()[0], Value(1));
  EXPECT_EQ(f.return_values()[1], Value(1));
  EXPECT_EQ(f.return_values()[2], Value("idle"));
  EXPECT_EQ(said, "");
}

}  // namespace
}  // namespace Zembra
