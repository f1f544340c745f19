/*
 * Checks two small probes of the system: line counts of the domain files and a flag file whose
 * answer is kept for the process. Both read their paths from global variables, which each test
 * points at /tmp and puts back at the end.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "config/config_files.h"
#include "config/httpd_vq4.h"
#include "config/load_user_domains_count.h"
#include "errors/exception.h"

namespace {

namespace Count = Zembra::Config::LoadUserDomains::Count;
namespace VQ4 = Zembra::Config::Httpd::VQ4;

TEST(UserDomainCounts, LinesOfTheFiles) {
  const std::string ud = "/tmp/probe-userdomains", tud = "/tmp/probe-trueuserdomains";
  std::string saved_ud = Zembra::ConfigFiles::USERDOMAINS_FILE;
  std::string saved_tud = Zembra::ConfigFiles::TRUEUSERDOMAINS_FILE;
  Zembra::ConfigFiles::USERDOMAINS_FILE = ud;
  Zembra::ConfigFiles::TRUEUSERDOMAINS_FILE = tud;
  // The true count is the number of lines, with an unterminated last line included; the user count
  // is one less. So three lines give 3 and 2, and an empty file gives 0 and -1, but a missing file
  // gives 0 for both.
  struct Case {
    const char* content;  // nullptr: no file
    long user, true_user;
  } cases[] = {
      {nullptr, 0, 0},
      {"", -1, 0},
      {"a.com: a\nb.com: b\n*: nobody", 2, 3},
      {"a.com: a\n*: nobody\n", 1, 2},
  };
  for (const auto& c : cases) {
    ::unlink(ud.c_str());
    ::unlink(tud.c_str());
    if (c.content) {
      std::ofstream(ud) << c.content;
      std::ofstream(tud) << c.content;
    }
    EXPECT_EQ(Count::countuserdomains(), c.user) << (c.content ? c.content : "(none)");
    EXPECT_EQ(Count::counttrueuserdomains(), c.true_user) << (c.content ? c.content : "(none)");
  }
  // An existing file that cannot be read is an error, not a count.
  ::unlink(ud.c_str());
  // A directory exists but cannot be read as a file, which brings out the read error.
  ASSERT_EQ(::mkdir(ud.c_str(), 0755), 0);
  EXPECT_THROW(Count::countuserdomains(), Zembra::Exception);
  ::rmdir(ud.c_str());
  // The line counter itself throws on a missing file; the 0 for that case belongs to its callers.
  EXPECT_THROW(Count::_count_file_lines("/nonexistent/file"), Zembra::Exception);
  Zembra::ConfigFiles::USERDOMAINS_FILE = saved_ud;
  Zembra::ConfigFiles::TRUEUSERDOMAINS_FILE = saved_tud;
}

TEST(VQ4, FlagFileAskedOncePerProcess) {
  const std::string flag = "/tmp/probe-vq4";
  std::string saved = VQ4::_FLAG_FILE;
  VQ4::_FLAG_FILE = flag;
  ::unlink(flag.c_str());
  VQ4::reset_cache();
  EXPECT_EQ(VQ4::is_vq4(), 0);
  // An empty file is enough, since only its presence counts.
  std::ofstream(flag) << "";
  EXPECT_EQ(VQ4::is_vq4(), 0);  // kept
  // This call asks the file system each time and bypasses the kept answer.
  EXPECT_EQ(VQ4::_is_vq4(), 1);
  VQ4::reset_cache();
  EXPECT_EQ(VQ4::is_vq4(), 1);
  // A status failure other than absence raises.
  VQ4::_FLAG_FILE = std::string(5000, 'a');
  // A name of 5000 characters is over the system's limit, so the status call fails with an error
  // other than "not found".
  EXPECT_THROW(VQ4::_is_vq4(), Zembra::Exception);
  ::unlink(flag.c_str());
  VQ4::_FLAG_FILE = saved;
  VQ4::reset_cache();
}

}  // namespace
