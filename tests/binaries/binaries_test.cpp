/*
 * Checks where tools are looked up, which PHP directory is chosen, and how links to the add-on
 * tools are made. The tests work on the real directories, /usr/bin among them, so they need write
 * access there and first remove what an earlier run may have left. Lookups that depend on state
 * kept for the process run in forked children, whose exit code tells which check failed.
 */
#include "binaries/binaries.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <functional>

#include "errors/exception.h"
#include "os/os.h"
#include "os/sys_bootstrap.h"
#include "support/child_wait.h"

namespace {

namespace B = Zembra::Binaries;
namespace Boot = Zembra::OS::SysBootstrap;

std::string s(std::string_view v) { return std::string(v); }

// Writes a small script at an absolute path, making its parent directories first. The results of
// mkdir are ignored, since most parents usually exist.
void make_executable(const std::string& path) {
  std::string dir = path.substr(0, path.rfind('/'));
  for (size_t pos = 1; pos != std::string::npos;) {
    // Each round makes one more level: for "/a/b/tool" it makes "/a", then "/a/b" when no further
    // slash is found, and that npos also ends the loop.
    pos = dir.find('/', pos + 1);
    ::mkdir(dir.substr(0, pos).c_str(), 0755);
  }
  std::ofstream(path) << "#!/bin/sh\n";
  ::chmod(path.c_str(), 0755);
}

std::string link_target(const std::string& path) {
  char buf[PATH_MAX];
  // readlink adds no terminating NUL, so the string is built from the returned length. A missing
  // path or one that is no link gives an empty string.
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// Runs `fn` in a child, so per-process caches start fresh; its exit code.
int in_child(const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // Stays 99 when fn throws, which keeps an exception apart from the small codes the lambdas
    // return.
    int rc = 99;
    try {
      rc = fn();
    } catch (...) {
    }
    ::_exit(rc);
  }
  // Without a status the value is -1, which WIFEXITED does not take for a normal exit, so the
  // caller gets -1, just as for a child ended by a signal.
  int status = Zembra::Test::wait_child(pid, "the child of the test").value_or(-1);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Binaries, TableShapes) {
  auto system = B::system_bin_locations();
  EXPECT_EQ(system.size(), 122u);
  int dir1 = 0, dir2 = 0;
  // The two counts add up to the table size, 91 + 31 = 122. A tool added to the table or moved
  // between directories needs these numbers changed too.
  for (const auto& [n, d] : system) (d == B::SYSTEM_DIR_1 ? dir1 : dir2)++;
  EXPECT_EQ(dir1, 91);
  EXPECT_EQ(dir2, 31);
  EXPECT_EQ(B::_get_thirdparty_binary_locations_static().size(), 27u);
  for (const auto& n : B::optional_binaries()) EXPECT_TRUE(B::_get_thirdparty_binary_locations_static().count(n)) << n;
  for (const auto& n : B::binaries_to_symlink_into_system_bin())
    EXPECT_EQ(B::_get_thirdparty_binary_locations_static().at(n), B::THIRDPARTY_BIN_DIR) << n;
  EXPECT_EQ(B::dynamic_vars.size(), 8u);
}

TEST(Binaries, WhereCallersFindTheirTools) {
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {
      {"ionice", "/usr/bin/ionice"},
      {"ps", "/usr/bin/ps"},
      {"repoquery", "/usr/bin/repoquery"},
      {"clamd", s(B::THIRDPARTY_BIN_DIR) + "/clamd"},
      {"exim", "/usr/sbin/exim"},
      {"spamd", "/usr/sbin/spamd"},
      {"pdns_server", s(B::THIRDPARTY_DIR_1) + "/pdns_server"},
      {"rsync", s(B::THIRDPARTY_DIR_1) + "/rsync"},  // also a system tool: the add-on wins
      {"needrestart", "/usr/sbin/needrestart"},       // only the distribution's table has it
  };
  for (const auto& c : cases) EXPECT_EQ(B::path(c.name), c.path) << c.name;
  // An empty name and "0" both count as no name and give an empty path, while dynamic_bin_location
  // throws on an empty one.
  EXPECT_EQ(B::path(""), "");
  EXPECT_EQ(B::path("0"), "");
  EXPECT_THROW(B::dynamic_bin_location(""), Zembra::Exception);
}

// The cache link serves as the trace of OS detection: it is removed first, must still be absent
// after the two false names, and must exist once the unknown name has been looked up.
TEST(Binaries, FalseNamesBuildNoOsInstanceUnknownNamesDo) {
  EXPECT_EQ(in_child([] {
              Zembra::OS::clear_cache_after_armorlinux_update();
              ::unlink(Boot::CACHE_LINK.c_str());
              if (B::path("") != "" || B::path("0") != "") return 1;
              struct stat st {};
              if (::lstat(Boot::CACHE_LINK.c_str(), &st) == 0) return 2;  // detection ran
              try {
                B::path("no-such-tool");
                return 3;
              } catch (const Zembra::Exception& e) {
                std::string what = e.what();
                // The error has to name the tool that was asked for.
                if (what.find("no-such-tool") == std::string::npos) return 4;
              }
              return ::lstat(Boot::CACHE_LINK.c_str(), &st) == 0 ? 0 : 5;
            }),
            0);
}

TEST(Binaries, PhpDirectoryIsChosenOncePerProcess) {
  const std::string php84 = s(B::PHP84_BINARY);
  ::unlink(php84.c_str());
  // The children start without a choice, whatever ran before in this one.
  B::_clear_php_tool_dir();
  // With no 8.4 binary present the choice falls on 8.3. The first path lookup fixes that directory
  // for this child.
  EXPECT_EQ(in_child([&] {
              if (B::get_php_version() != "8.3" || B::get_php_version(true) != "83") return 1;
              if (B::path("php") != "/usr/local/zembra/3rdparty/php/83/bin/php") return 2;
              make_executable(php84);
              // Kept for the process, although 8.4 is there now.
              if (B::path("phpize") != "/usr/local/zembra/3rdparty/php/83/bin/phpize") return 3;
              // get_php_version looks again and sees the new binary, unlike path, which keeps the
              // directory it chose.
              return B::get_php_version() == "8.4" ? 0 : 4;
            }),
            0);
  // The file made by the first child is still on disk, but its remembered choice ended with it, so
  // this child picks 8.4.
  EXPECT_EQ(in_child([&] {
              // The override for clamd is used and the one for php is not. Set in the child, the
              // table does not change for later tests.
              B::_OVERRIDES = {{"php", "/elsewhere"}, {"clamd", "/opt/clam/bin"}};
              if (B::path("php") != "/usr/local/zembra/3rdparty/php/84/bin/php") return 1;
              if (B::path("clamd") != "/opt/clam/bin/clamd") return 2;
              if (B::get_prefix("php") != "/usr/local/zembra/3rdparty/php/84") return 3;
              return 0;
            }),
            0);
  ::unlink(php84.c_str());
  EXPECT_EQ(B::_get_php_ver_only_for_testing("php84"), 84);
  EXPECT_EQ(B::_get_php_ver_only_for_testing("other"), 83);
}

TEST(Binaries, Prefixes) {
  EXPECT_EQ(B::get_prefix("node"), "/usr/local/zembra/3rdparty/node");
  EXPECT_EQ(B::get_prefix("clamd"), "/usr/local/zembra/3rdparty");
  // A prefix is the tool's directory with a final /bin removed; this directory has none and comes
  // back whole.
  EXPECT_EQ(B::get_prefix("pdns_server"), s(B::THIRDPARTY_DIR_1));  // no /bin to drop
  EXPECT_EQ(B::get_prefix("ps"), "");
  EXPECT_EQ(B::get_prefix(""), "");
}

// Covers the states a link can be in: absent (pdns_server, pdns_control), pointing elsewhere
// (pdnsutil) and already right (pure-pw).
TEST(Binaries, LinksIntoTheAddOnBinDirectory) {
  const std::string bin = s(B::THIRDPARTY_BIN_DIR);
  const std::string dir1 = s(B::THIRDPARTY_DIR_1);
  for (const char* n : {"pdns_server", "pdnsutil", "pdns_control", "pure-pw"}) make_executable(dir1 + "/" + n);
  make_executable(bin + "/clamd");  // makes the directory
  ::unlink((bin + "/pdnsutil").c_str());
  ::unlink((bin + "/pdns_control").c_str());
  ::unlink((bin + "/pure-pw").c_str());
  ::unlink((bin + "/pdns_server").c_str());
  ASSERT_EQ(::symlink("/wrong/place", (bin + "/pdnsutil").c_str()), 0);         // wrong
  ASSERT_EQ(::symlink((dir1 + "/pure-pw").c_str(), (bin + "/pure-pw").c_str()), 0);  // right
  struct stat before {};
  ::lstat((bin + "/pure-pw").c_str(), &before);

  // The checks below read the report from standard output, so it has to be switched on before the
  // capture.
  B::VERBOSE = true;
  testing::internal::CaptureStdout();
  B::symlink_into_3rdparty_bin();
  std::string log = testing::internal::GetCapturedStdout();

  EXPECT_EQ(link_target(bin + "/pdns_server"), dir1 + "/pdns_server");
  EXPECT_EQ(link_target(bin + "/pdnsutil"), dir1 + "/pdnsutil");
  EXPECT_NE(log.find("/wrong/place"), std::string::npos) << log;
  struct stat after {};
  ::lstat((bin + "/pure-pw").c_str(), &after);
  // The same inode number indicates that the correct link was not removed and made again.
  EXPECT_EQ(before.st_ino, after.st_ino);  // left untouched
  EXPECT_NE(log.find("“pure-ftpd” is missing"), std::string::npos) << log;
  EXPECT_EQ(log.find("stunnel"), std::string::npos) << log;  // optional: not reported
  EXPECT_EQ(log.find("zembra-sitekit"), std::string::npos) << log;
}

TEST(Binaries, LinksIntoTheSystemDirectoryNeverReplaceAnything) {
  const std::string bin = s(B::THIRDPARTY_BIN_DIR);
  for (const char* n : {"composer", "wp", "restic", "clamdscan", "freshclam"}) make_executable(bin + "/" + n);
  // Old links must go before wp is written below, as opening a leftover link for writing would
  // overwrite the add-on's own file.
  for (const char* n : {"composer", "wp", "restic", "clamdscan", "freshclam"}) ::unlink((std::string("/usr/bin/") + n).c_str());
  std::ofstream("/usr/bin/wp") << "mine\n";                       // an existing file
  ASSERT_EQ(::symlink("/nowhere/restic", "/usr/bin/restic"), 0);  // a dangling link
  B::VERBOSE = false;
  // The result tells success and is no count of links: composer gets its link in this run, yet
  // restic makes the answer 0.
  EXPECT_EQ(B::symlink_thirdparty_into_system_bin(), 0);  // the dangling link is in the way
  EXPECT_EQ(link_target("/usr/bin/composer"), bin + "/composer");
  EXPECT_EQ(link_target("/usr/bin/wp"), "");
  // link_target is also empty for a missing file, so the content is read to show that the file
  // survived.
  std::ifstream wp("/usr/bin/wp");
  std::string content;
  std::getline(wp, content);
  EXPECT_EQ(content, "mine");
  EXPECT_EQ(link_target("/usr/bin/restic"), "/nowhere/restic");
  ::unlink("/usr/bin/restic");
  // Now 1, although wp is still a plain file and composer is already linked: neither counts as a
  // failure.
  EXPECT_EQ(B::symlink_thirdparty_into_system_bin(), 1);
  B::VERBOSE = true;
}

}  // namespace
