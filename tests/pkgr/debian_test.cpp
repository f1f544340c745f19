// The Debian wrappers against the real dpkg, dpkg-query and apt-cache of
// this machine (inside the throwaway root), and their parsers against
// fixed tool output.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "errors/exception.h"
#include "pkgr/debian_apt.h"
#include "pkgr/debian_apt_cache.h"
#include "pkgr/debian_dpkg.h"
#include "pkgr/debian_dpkg_query.h"
#include "pkgr/pkgr_fixture.h"
#include "saferun/simple.h"

namespace {

using namespace Zembra::Binaries::Debian;

// Asks dpkg-query directly instead of going through the wrappers, so the versions they report are
// compared with a separate run of the tool. A run that yields no value gives an empty string.
std::string real_version(const std::string& package) {
  return Zembra::SafeRun::Simple::saferunnoerror({"/usr/bin/dpkg-query", "-W", "-f=${Version}", package})
      .value_or("");
}

TEST(DebianLockPolicy, WhichActionsLock) {
  Dpkg dpkg;
  DpkgQuery query;
  Apt apt;
  AptCache cache;
  // The action word decides, not its place in the line: -r still counts after --ignore-depends=x,
  // while the -i after "--" is an operand of the search -S and takes no lock. An -i given to
  // dpkg-query takes none either.
  struct Case {
    Zembra::Binaries::Role::Cmd* tool;
    std::vector<std::string> words;
    bool locks;
  } cases[] = {
      {&dpkg, {"-i", "--", "x.deb"}, true},
      {&dpkg, {"-P", "x"}, true},
      {&dpkg, {"--ignore-depends=x", "-r", "--", "x"}, true},
      {&dpkg, {"-S", "--", "-i"}, false},
      {&dpkg, {"-l"}, false},
      {&query, {"-W", "-i"}, false},
      {&apt, {"install", "x"}, true},
      {&apt, {"check"}, false},
      {&cache, {"gencaches"}, true},
      {&cache, {"show", "x"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.tool->needs_lock(c.words), c.locks) << c.words[0];
  // Both wrappers name the same lock of our own, so a dpkg run and an apt run exclude each other.
  EXPECT_EQ(dpkg.lock_to_hold(), apt.lock_to_hold());
  EXPECT_EQ(dpkg.locks_to_wait_for().size(), 5u);
}

// dpkg and apt take write record locks and debconf a flock on its
// database: each of their files makes a locking run wait only while it is
// locked that way, never because some process keeps it open.
TEST(DebianLockPolicy, EachLockIsTestedAsItsToolTakesIt) {
  using How = Zembra::Test::FileHolder::How;
  using Zembra::Binaries::Role::LockKind;
  Zembra::Test::LockDir dir;
  for (const auto& lock : Dpkg().locks_to_wait_for()) {
    // FileHolder opens with O_CREAT, so a lock file that was missing before has to be removed at
    // the end; one that already belonged to the system stays.
    const bool made = ::access(lock.path.c_str(), F_OK) != 0;
    for (How how : {How::OpenOnly, lock.kind == LockKind::Flock ? How::Flock : How::Fcntl}) {
      SCOPED_TRACE(lock.path + (how == How::OpenOnly ? " held open" : " locked"));
      Zembra::Test::FileHolder holder(lock.path, how);
      Dpkg dpkg(Zembra::Binaries::Role::CmdOptions{.lock_timeout = 1});
      if (how == How::OpenOnly) {
        EXPECT_EQ(dpkg.wait_for_locks(nullptr), 1);
        EXPECT_TRUE(dpkg.get_active_locks().empty());
      } else {
        EXPECT_THROW(dpkg.wait_for_locks(nullptr), Zembra::Exception);
        // One entry, although five files are checked: the others exist or not, but nobody has them
        // locked.
        EXPECT_EQ(dpkg.get_active_locks().size(), 1u);
      }
      // dpkg itself refuses to run while its own locks are taken.
      if (lock.path.starts_with("/var/lib/dpkg/")) {
        // The real dpkg serves as a cross-check that the holder's lock is the kind dpkg itself
        // respects. The comparison covers both cases: the message must be missing when the file is
        // just open and present when it is locked.
        auto out = Zembra::SafeRun::Simple::saferunallerrors({"/usr/bin/dpkg", "--configure", "-a"}).value_or("");
        EXPECT_EQ(out.find("locked by another process") == std::string::npos, how == How::OpenOnly) << out;
      }
    }
    if (made) ::unlink(lock.path.c_str());
  }
}

TEST(DpkgOwner, RealDatabase) {
  Dpkg dpkg;
  EXPECT_EQ(dpkg.what_owns("/bin/bash"), "bash");
  // Listed only under /bin: found by the retry without /usr.
  EXPECT_EQ(dpkg.what_owns("/usr/bin/bash"), "bash");
  // dpkg -S matches a pattern without a leading slash anywhere in a path, so bin/bash would hit
  // /bin/bash. The wrapper has to answer nothing for a relative path.
  EXPECT_EQ(dpkg.what_owns("bin/bash"), std::nullopt);
  EXPECT_EQ(dpkg.what_owns(""), std::nullopt);
  EXPECT_EQ(dpkg.what_owns("/no/such/file"), std::nullopt);
  // Ending in /bin/bash is not enough: without its leading /usr this path is
  // /local/zembra/bin/bash, which has no owner.
  EXPECT_EQ(dpkg.what_owns("/usr/local/zembra/bin/bash"), std::nullopt);

  // Two paths of bash give one entry, and the unowned and the relative path do not spoil the
  // answer for the rest.
  auto owners = dpkg.what_owns_files_no_errors({"/bin/bash", "/bin/rbash", "/no/such/file", "relative"});
  ASSERT_TRUE(owners);
  EXPECT_EQ(*owners, std::vector<std::string>{"bash"});
  // When no path has an owner the result is nullopt, not an empty list.
  EXPECT_EQ(dpkg.what_owns_files_no_errors({"/no/such/file"}), std::nullopt);
  // Merged /usr: dpkg lists /bin/ls only; each unowned path of the list is
  // asked for again without /usr, an owned one is not.
  EXPECT_EQ(dpkg.what_owns("/usr/bin/ls"), "coreutils");
  EXPECT_EQ(dpkg.what_owns_files_no_errors({"/usr/bin/ls"}), std::vector<std::string>{"coreutils"});
  // The owners come back sorted by name, not in the order of the paths: dpkg, ls and bash are
  // asked for, and bash, coreutils, dpkg is the answer.
  EXPECT_EQ(dpkg.what_owns_files_no_errors({"/usr/bin/dpkg", "/usr/bin/ls", "/usr/no/such", "/usr/bin/bash"}),
            (std::vector<std::string>{"bash", "coreutils", "dpkg"}));
  EXPECT_EQ(dpkg.what_owns_files_no_errors({"/usr/local/zembra/bin/bash"}), std::nullopt);
  EXPECT_EQ(dpkg.what_owns_files_no_errors({"relative"}), std::nullopt);
  EXPECT_EQ(dpkg.whatprovides("/bin/bash"), "bash");
  // dash diverts /bin/sh: "diversion by dash from: /bin/sh" names no package.
  EXPECT_EQ(dpkg.what_owns("/bin/sh"), "dash");
  EXPECT_EQ(dpkg.what_owns_files_no_errors({"/bin/sh"}), std::vector<std::string>{"dash"});
  EXPECT_EQ(dpkg.whatprovides("/bin/sh"), "dash");
  // Package names may hold a colon themselves, so the list of owners ends at a colon followed by a
  // space: the middle line gives libc6:amd64 and libc6:i386. The diversion line and the message of
  // dpkg-query add no owner.
  EXPECT_EQ(Dpkg::_owners("local diversion from: /etc/x\nlibc6:amd64, libc6:i386: /usr/share/doc/libc6\n"
                          "dpkg-query: no path found matching pattern /y\n"),
            (std::vector<std::string>{"libc6:amd64", "libc6:i386"}));
}

TEST(DpkgListing, RealDatabase) {
  Dpkg dpkg;
  auto all = dpkg.installed_packages();
  ASSERT_TRUE(all.count("bash"));
  EXPECT_EQ(all["bash"].version, real_version("bash"));
  EXPECT_EQ(all["bash"].desired, "i");
  EXPECT_EQ(all["bash"].status, "i");
  EXPECT_EQ(all["bash"].error, "");
  EXPECT_FALSE(all["bash"].description.empty());
}

TEST(DpkgListing, Parser) {
  // Rows count from the +++- ruler on. Of the four lines below it the warning is dropped, which
  // leaves three packages, and the description keeps its inner runs of spaces.
  const std::string out =
      "Desired=Unknown/Install/Remove/Purge/Hold\n"
      "||/ Name  Version  Architecture Description\n"
      "+++-=====-========-============-===========\n"
      "ii  alpha 1.0-1    amd64        first   of  many words\n"
      "dpkg-query: warning: parsing file '/var/lib/dpkg/status' near line 5 package 'x':\n"
      "iFR beta  2:3.4    all          broken one\n"
      "rc  gamma 0.1      amd64        gone\n";
  auto m = Dpkg::_parse_listing(out);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m["alpha"].description, "first   of  many words");
  EXPECT_EQ(m["alpha"].error, "");
  // The three leading characters are split one by one: desired i, status F, error R. For alpha the
  // third is a blank, which becomes an empty error.
  EXPECT_EQ(m["beta"].desired + m["beta"].status + m["beta"].error, "iFR");
  EXPECT_EQ(m["beta"].version, "2:3.4");
  EXPECT_EQ(m["gamma"].status, "c");
  // Text without a ruler is an empty listing, but an unreadable row below a ruler raises, so a
  // damaged listing does not pass for a short one.
  EXPECT_TRUE(Dpkg::_parse_listing("ii  alpha 1.0 amd64 no ruler\n").empty());
  EXPECT_THROW(Dpkg::_parse_listing("+++-=====\nx\n"), Zembra::Exception);
}

TEST(DpkgQueryVersions, RealAndParsed) {
  DpkgQuery q;
  auto m = q.query({"bash", "no-such-package-zq"});
  // An unknown name is just absent from the map; it does not make the whole query fail.
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m["bash"], real_version("bash"));
  q.set_with_arch_suffix(true);
  auto a = q.query({"bash"});
  ASSERT_EQ(a.size(), 1u);
  EXPECT_TRUE(a.begin()->first.starts_with("bash:"));
  // dpkg-query would read this name as an option and look into another database, so it is refused
  // before the run.
  EXPECT_THROW(q.query({"--admindir=/tmp"}), Zembra::Exception);

  // Three lines survive: alpha (ii), delta (hi, on hold but installed) and epsilon (iiR). beta has
  // only its configuration left, zeta is merely unpacked, eta has an unknown first letter, theta
  // has no version and is not installed, and the indented line and the message are no records.
  auto p = DpkgQuery::_format_query_response(
      "alpha 1.0 ii \n"
      "beta 2.0 rc \n"
      " continued ii\n"
      "dpkg-query: no packages found matching gamma\n"
      "delta 3.0 hi \n"
      "epsilon 4.0 iiR\n"
      "zeta 5.0 iU \n"
      "eta 6.0 xi \n"
      "theta  un \n");
  EXPECT_EQ(p, (std::map<std::string, std::string>{{"alpha", "1.0"}, {"delta", "3.0"}, {"epsilon", "4.0"}}));
  // Installed means a first letter of u, i, h, r or p, then i, t or W; packages with triggers
  // pending or awaited therefore count. The third character may be missing, a blank or R.
  for (const char* state : {"ii", "ii ", "hi ", "iiR", "ri ", "pi", "ui ", "it ", "iW ", "ht "})
    EXPECT_TRUE(DpkgQuery::is_installed_state(state)) << state;
  // Refused are states that are too short or too long ("i", "ii" with two blanks), letters that
  // are unknown in their place (x, h, X) and packages that are not fully configured (rc, iU, iF).
  for (const char* state : {"", "i", "rc ", "iU ", "iF ", "ih", "xi ", "iiX", "ii  "})
    EXPECT_FALSE(DpkgQuery::is_installed_state(state)) << state;
}

TEST(AptCacheShow, RealCache) {
  AptCache cache;
  auto one = cache.show("bash");
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)["package"], "bash");
  EXPECT_FALSE((*one)["version"].empty());
  EXPECT_EQ(cache.show("no-such-package-zq"), std::nullopt);
  auto all = cache.show_all_versions({"bash"});
  ASSERT_TRUE(all);
  EXPECT_GE(all->size(), 1u);
}

TEST(AptCacheShow, Parser) {
  // A blank line ends a record, so one package yields two versions. Continuation lines are joined
  // with single blanks, the lone dot included, and the line without a separator is left out of the
  // description.
  const std::string out =
      "Package: alpha\n"
      "Version: 2.0\n"
      "Description: short\n"
      " long line one\n"
      " .\n"
      "Odd line without separator\n"
      "\n"
      "Package: alpha\n"
      "Version: 1.0\n"
      "\n";
  auto list = AptCache::_parse_show(out);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["version"], "2.0");
  EXPECT_EQ(list[0]["description"], "short long line one .");
  EXPECT_EQ(list[1]["version"], "1.0");
  auto noticed = AptCache::_parse_show("WARNING: unstable\nPackage: a\n\nPackage: b\n\nPackage: c\n");
  EXPECT_EQ(noticed.size(), 2u);
}

}  // namespace
