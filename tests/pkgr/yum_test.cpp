// The rpm, yum, dnf, repoquery and gpg wrappers and the yum back-end,
// against the real rpm 4.18, dnf 4.14, createrepo_c and gpg inside the
// throwaway root (see rpm_root.h).  Only the old release's yum and
// repoquery, which Debian does not carry, are the stand-in pkgr_rpm.
#include "pkgr/yum.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "errors/carp.h"
#include "errors/exception.h"
#include "os/os.h"
#include "os/sys_bootstrap.h"
#include "pkgr/gpg.h"
#include "pkgr/pkgr.h"
#include "pkgr/pkgr_fixture.h"
#include "pkgr/rpm.h"
#include "pkgr/rpm_root.h"
#include "pkgr/yum_tool.h"
#include "proc/fuser.h"
#include "os/os.h"
#include "os/sys_bootstrap.h"
#include "logging/finally.h"
#include "saferun/fixture.h"
#include "support/child_wait.h"

namespace {

using Zembra::Binaries::Gpg;
using Zembra::Binaries::Rpm;
using Zembra::Pkgr::Yum;
using Zembra::Test::RpmRoot;
using Zembra::Test::sh;

const std::string kAlpha = "1.2.3-4.zq11";

// The OS of the process answers as the release of the given os-release text
// until the object goes.
struct FakeRelease {
  std::string saved = Zembra::OS::SysBootstrap::OS_RELEASE_FILE;
  explicit FakeRelease(const std::string& text) {
    namespace Boot = Zembra::OS::SysBootstrap;
    Boot::OS_RELEASE_FILE = "/tmp/pkgr-fake-os-release";
    std::ofstream(Boot::OS_RELEASE_FILE, std::ios::trunc) << text;
    refresh();
  }
  ~FakeRelease() {
    Zembra::OS::SysBootstrap::OS_RELEASE_FILE = saved;
    refresh();
  }
  static void refresh() {
    ::unlink(Zembra::OS::SysBootstrap::CACHE_LINK.c_str());
    Zembra::OS::clear_cache_after_armorlinux_update();
    Zembra::Pkgr::_reset_instance();
  }
};

const char* const kAlma9 =
    "NAME=\"AlmaLinux\"\nVERSION=\"9.3 (Shamrock Pampas Cat)\"\nID=\"almalinux\"\nID_LIKE=\"rhel centos fedora\"\n"
    "VERSION_ID=\"9.3\"\n";
const char* const kCentos7 =
    "NAME=\"CentOS Linux\"\nVERSION=\"7 (Core)\"\nID=\"centos\"\nID_LIKE=\"rhel fedora\"\nVERSION_ID=\"7\"\n";

// A real rpm transaction that holds rpm's lock until the go file
// appears: the slow package's pre-install script waits for it.
struct SlowInstall {
  pid_t pid = -1;
  SlowInstall() {
    pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      const std::string file = RpmRoot::rpm_file("zt-slow-1.0-1");
      ::execl("/usr/bin/rpm", "rpm", "-U", "--nodeps", file.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  // Waits until the transaction holds rpm's lock.
  bool started() const {
    for (int i = 0; i < 600; ++i) {
      if (Zembra::Binaries::Role::tool_lock_holders(Rpm::LOCK_FILES[0])) return true;
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return false;
      ::usleep(100000);
    }
    return false;
  }
  bool running() const { return ::waitpid(pid, nullptr, WNOHANG) == 0; }
  int finish() {
    std::ofstream(RpmRoot::kGoFile).flush();
    int status = -1;
    if (pid > 0) status = Zembra::Test::wait_child(pid, "the slow rpm transaction").value_or(-1);
    pid = -1;
    return status;
  }
  ~SlowInstall() {
    if (pid > 0) finish();
  }
};

// A logger that lets the slow transaction go on its first line.
struct ReleasingLogger : Zembra::Test::KeptLogger {
  void info(std::string_view m) override {
    KeptLogger::info(m);
    std::ofstream(RpmRoot::kGoFile).flush();
  }
};

class YumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RpmRoot::get().reset();
    Zembra::Pkgr::_reset_instance();
  }
  void TearDown() override {
    Gpg::ZEMBRA_FINGERPRINT = Gpg::kDefaultFingerprint;
    Zembra::Pkgr::_reset_instance();
  }
  Zembra::Test::LockDir dir_;
};

TEST_F(YumTest, InstalledVersions) {
  Yum yum;
  EXPECT_EQ(yum.get_package_version("zt-alpha"), kAlpha);
  EXPECT_EQ(yum.get_package_version("no-such-package"), std::nullopt);
  EXPECT_EQ(yum.get_version_for_packages({"zt-alpha", "no-such-package", "zt-meta"}),
            (Zembra::Pkgr::VersionMap{{"zt-alpha", kAlpha}, {"zt-meta", "1.0-1"}}));
  EXPECT_EQ(yum.get_version_with_arch_suffix({"zt-alpha"}), (Zembra::Pkgr::VersionMap{{"zt-alpha.noarch", kAlpha}}));
  EXPECT_EQ(yum.get_package_version("zt-alpha"), kAlpha);
  EXPECT_EQ(yum.query({"zt-alpha", "no-such-package"}), (Zembra::Pkgr::VersionMap{{"zt-alpha", kAlpha}}));

  // rpm prints nothing for a query with --quiet: the listing of installed
  // packages must not ask for it.
  EXPECT_EQ(yum.is_installed("zt-meta"), 1);
  EXPECT_EQ(yum.is_installed("no-such-package"), 0);
  EXPECT_TRUE(yum.installed_packages({"no-such-package"}).empty());
  EXPECT_EQ(yum.installed_packages({"zt-meta", "no-such-package"}), (Zembra::Pkgr::VersionMap{{"zt-meta", "1.0-1"}}));
  auto all = yum.installed_packages({});
  for (const char* name : {"zt-release", "zt-shell", "zt-beta", "zt-alpha", "zt-old", "zt-meta", "zt-epoch"})
    EXPECT_EQ(all.count(name), 1u) << name;
  // Names are names, as rpm -q reads them: no glob patterns, and a name
  // with its version, release or architecture is the package; the version
  // carries the epoch, as dnf shows it.
  EXPECT_EQ(all["zt-epoch"], "1:2.0-5");
  EXPECT_TRUE(yum.installed_packages({"zt-e*"}).empty());
  EXPECT_EQ(yum.is_installed("zt-e*"), 0);
  for (const char* name : {"zt-epoch", "zt-epoch-2.0-5", "zt-epoch-1:2.0-5", "zt-epoch.noarch"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(yum.is_installed(name), 1);
    EXPECT_EQ(yum.get_package_version(name), "1:2.0-5");
    EXPECT_EQ(yum.installed_packages({name}), (Zembra::Pkgr::VersionMap{{name, "1:2.0-5"}}));
  }
  EXPECT_EQ(yum.is_installed("zt-epoch-2.0-6"), 0);
  // Several names in one query: each answered under the name asked for, as
  // rpm reads it, whatever else the query holds.
  {
    const std::vector<std::string> asked{"zt-epoch-2.0-5", "zt-alpha.noarch", "no-such-package", "zt-epoch-1:2.0-5",
                                         "zt-meta",        "zt-alpha-1.2.3",  "zt-epoch-2.0-6",  "zt-epoch.noarch"};
    const Zembra::Pkgr::VersionMap want{{"zt-epoch-2.0-5", "1:2.0-5"},   {"zt-alpha.noarch", kAlpha},
                                        {"zt-epoch-1:2.0-5", "1:2.0-5"}, {"zt-meta", "1.0-1"},
                                        {"zt-alpha-1.2.3", kAlpha},      {"zt-epoch.noarch", "1:2.0-5"}};
    EXPECT_EQ(yum.get_version_for_packages(asked), want);
    EXPECT_EQ(yum.query(asked), want);
    EXPECT_EQ(yum.installed_packages(asked), want);
  }

  EXPECT_THROW(yum.get_version_for_packages({}), Zembra::Exception);
  EXPECT_THROW(yum.get_package_version("--dbpath=/tmp"), Zembra::Exception);
  // Through the facade, as the service manager asks.
  FakeRelease alma(kAlma9);
  EXPECT_EQ(Zembra::Pkgr::name(), "yum");
  EXPECT_EQ(Zembra::Pkgr::get_package_version("zt-beta"), "0.9.1-1");
}

// What rpm logs among its answers (a warning about a stray line in its
// macros, the errors of a damaged database) is never an answer: a package
// that is not installed stays not installed, and the installed ones answer
// as they do on a sound host.
std::string shown(const Zembra::Pkgr::VersionMap& m) {
  std::string out;
  for (const auto& [k, v] : m) out += k + "=" + v + ";";
  return out;
}

std::map<std::string, std::string> rpm_answers(Yum& yum) {
  auto list = [](const std::optional<std::vector<std::string>>& v) {
    std::string out = v ? "" : "none";
    for (const auto& s : v.value_or(std::vector<std::string>{})) out += s + ";";
    return out;
  };
  std::map<std::string, std::string> out;
  for (const char* name : {"zt-alpha", "no-such-package", "zt-epoch-2.0-5"}) {
    const std::string n = name;
    out["version " + n] = yum.get_package_version(n).value_or("none");
    out["installed " + n] = std::to_string(yum.is_installed(n));
    out["versions " + n] = shown(yum.get_version_for_packages({n}));
    out["query " + n] = shown(yum.query({n}));
    out["listed " + n] = shown(yum.installed_packages({n}));
    out["with arch " + n] = shown(yum.get_version_with_arch_suffix({n}));
    out["verified " + n] = std::to_string(yum.verify_package(n, std::nullopt));
  }
  out["all"] = shown(yum.installed_packages({}));
  out["two"] = shown(yum.get_version_for_packages({"zt-meta", "no-such-package"}));
  std::string deps;
  try {
    for (const auto& [k, v] : yum.get_packages_dependencies({"zt-meta"})) deps += k + "=" + v.value_or("-") + ";";
  } catch (const Zembra::Exception&) {
    deps = "refused";  // a failed query is refused, never answered
  }
  out["dependencies"] = deps;
  out["owners"] = shown(yum.what_owns_no_errors({"/etc/passwd", "/usr/share/zt-beta/b.txt"}));
  out["requirers"] = list(yum.what_requires("zt-beta"));
  auto req = yum.get_package_requires("zt-alpha");
  out["requires"] = req ? shown(*req) : "none";
  out["files"] = list(yum.list_files_from_installed_package("zt-beta"));
  out["obsoletes"] = list(yum.installed_zembra_obsoletes());
  std::string providers;
  for (const auto& record : yum.what_provides_with_details("zt-webthing")) providers += shown(record) + "|";
  out["providers"] = providers;
  return out;
}

TEST_F(YumTest, WarningsAndErrorsOfRpmAreNoAnswers) {
  Yum yum;
  const auto sound = rpm_answers(yum);
  ASSERT_EQ(sound.at("version zt-alpha"), kAlpha);
  ASSERT_EQ(sound.at("version no-such-package"), "none");
  // A damaged database answers nothing at all.
  std::map<std::string, std::string> nothing;
  for (const auto& [k, v] : sound) nothing[k] = "";
  for (const char* name : {"zt-alpha", "no-such-package", "zt-epoch-2.0-5"}) {
    const std::string n = name;
    nothing["version " + n] = "none";
    nothing["installed " + n] = "0";
    nothing["verified " + n] = "1";
  }
  nothing["dependencies"] = "refused";
  nothing["requires"] = nothing["files"] = "none";
  struct Case {
    const char* state;
    const char* damage;   // shell, run before the queries
    const char* restore;  // shell, run after them
    bool sound;           // the answers are those of the sound host
  } cases[] = {
      {"a stray line in rpm's macros", "cp /etc/rpm/macros /tmp/zt-macros; printf '%%zt_bad(\\n' >> /etc/rpm/macros",
       "mv /tmp/zt-macros /etc/rpm/macros", true},
      {"a damaged database",
       "rm -rf /tmp/zt-rpmdb; cp -a /var/lib/rpm /tmp/zt-rpmdb; rm -f /var/lib/rpm/rpmdb.sqlite*\n"
       "printf 'SQLite format 3\\0damaged' > /var/lib/rpm/rpmdb.sqlite",
       "rm -rf /var/lib/rpm; mv /tmp/zt-rpmdb /var/lib/rpm", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    auto [status, out] = sh(c.damage);
    Zembra::Finally back{[&c] { sh(c.restore); }};
    ASSERT_EQ(status, 0) << out;
    // rpm itself complains on every run.
    ASSERT_NE(sh("rpm -q zt-alpha 2>&1 >/dev/null || true").second.find("error: "), std::string::npos);
    Zembra::Pkgr::_reset_instance();
    Yum damaged;
    auto got = rpm_answers(damaged);
    if (c.sound) {
      EXPECT_EQ(got, sound);
    } else {
      EXPECT_EQ(got, nothing);
    }
  }
  EXPECT_EQ(yum.get_package_version("zt-alpha"), kAlpha);
}

TEST_F(YumTest, OwnersStrictQueryAndRequirements) {
  Yum yum;
  EXPECT_EQ(yum.what_owns({"/usr/share/zt-alpha/data.txt"}), (Zembra::Pkgr::Record{{"zt-alpha", kAlpha}}));
  EXPECT_EQ(yum.what_package_owns_this_file("/etc/zt-release"), "zt-release");
  for (const char* stray : {"/etc/passwd", "/no/such/file"}) {
    try {
      yum.what_owns({"/usr/share/zt-alpha/data.txt", stray});
      ADD_FAILURE() << stray;
    } catch (const Zembra::Exception& e) {
      EXPECT_NE(std::string(e.what()).find(stray), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(yum.what_owns_no_errors({"/etc/passwd", "/no/such/file", "/usr/share/zt-beta/b.txt"}),
            (Zembra::Pkgr::Record{{"zt-beta", "0.9.1-1"}}));
  EXPECT_TRUE(yum.what_owns_no_errors({"/etc/passwd"}).empty());

  try {
    yum.get_packages_dependencies({"zt-meta", "no-such-package"});
    ADD_FAILURE();
  } catch (const Zembra::Exception& e) {
    EXPECT_NE(std::string(e.what()).find("no-such-package"), std::string::npos) << e.what();
  }
  EXPECT_EQ(yum.get_packages_dependencies({"zt-meta"})["zt-meta"], "1.0-1");

  auto req = yum.get_package_requires("zt-alpha");
  ASSERT_TRUE(req);
  EXPECT_EQ((*req)["zt-beta"], ">= 0.9");
  EXPECT_EQ((*req)["/bin/sh"], "0");  // the scripts' interpreter, without a rule
  EXPECT_EQ((*req)["rpmlib(CompressedFileNames)"], "<= 3.0.4-1");
  EXPECT_EQ(yum.get_package_requires("no-such-package"), std::nullopt);
  EXPECT_EQ(yum.what_requires("zt-beta"), std::vector<std::string>{"zt-alpha-" + kAlpha + ".noarch"});
  EXPECT_TRUE(yum.what_requires("nothing-requires-this").empty());
}

TEST_F(YumTest, Providers) {
  Yum yum;
  EXPECT_EQ(yum.what_provides("zt-webthing"), "zt-alpha");
  EXPECT_EQ(yum.what_provides("/bin/sh"), "zt-shell");
  EXPECT_EQ(yum.what_provides("/etc/zt-release"), "zt-release");
  EXPECT_EQ(yum.what_provides("nothing-provides-this"), std::nullopt);
  EXPECT_EQ(yum.is_capability_available(std::nullopt), 0);
  EXPECT_EQ(yum.is_capability_available("zt-webthing"), 1);
  EXPECT_EQ(yum.is_capability_available("nothing-provides-this"), 0);
  auto details = yum.what_provides_with_details("zt-webthing");
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details[0], (Zembra::Pkgr::Record{{"NAME", "zt-alpha"},
                                              {"EPOCH", "(none)"},
                                              {"VERSION", "1.2.3"},
                                              {"RELEASE", "4.zq11"},
                                              {"ARCH", "noarch"},
                                              {"SUMMARY", "Test package zt-alpha"},
                                              {"URL", "https://example.com/zt-alpha"}}));
  EXPECT_TRUE(yum.what_provides_with_details("nothing-provides-this").empty());
}

TEST_F(YumTest, FileLists) {
  Yum yum;
  const std::vector<std::string> alpha{"/etc/zt-alpha/alpha.conf", "/usr/share/zt-alpha",
                                       "/usr/share/zt-alpha/data.txt"};
  EXPECT_EQ(yum.list_files_from_installed_package("zt-alpha"), alpha);
  EXPECT_EQ(yum.list_files_from_package_path(RpmRoot::rpm_file("zt-alpha-" + kAlpha)), alpha);
  // rpm says "(contains no files)" for a package without files: no path.
  EXPECT_EQ(yum.list_files_from_installed_package("zt-meta"), std::vector<std::string>{});
  EXPECT_EQ(yum.list_files_from_package_path(RpmRoot::rpm_file("zt-meta-1.1-1")), std::vector<std::string>{});
  EXPECT_EQ(yum.list_files_from_installed_package("no-such-package"), std::nullopt);
  EXPECT_EQ(yum.list_files_from_package_path("/no/such/package.rpm"), std::nullopt);
}

TEST_F(YumTest, ChangelogScriptsAndObsoletes) {
  Yum yum;
  auto log = yum.changelog({"zt-alpha", "zt-meta"});
  EXPECT_EQ(log["zt-alpha"]["1.2.3-4"], (std::vector<std::string>{"First change continued here", "Second change"}));
  EXPECT_EQ(log["zt-alpha"]["1.2.2-1"], std::vector<std::string>{"Older change"});
  EXPECT_EQ(log.count("zt-meta"), 0u);
  // A header line whose version has an epoch.
  EXPECT_EQ(yum.changelog({"zt-epoch"})["zt-epoch"]["1:2.0-5"], std::vector<std::string>{"Epoch change"});

  auto one = yum.get_package_scripts({"zt-alpha"});
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_NE((*one)["zt-alpha"].find("postinstall scriptlet"), std::string::npos);
  EXPECT_NE((*one)["zt-alpha"].find("echo alpha going"), std::string::npos);
  auto two = yum.get_package_scripts({"zt-alpha", "zt-meta"});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 1u);
  EXPECT_EQ(two->count("zt-alpha"), 1u);
  EXPECT_EQ(yum.get_package_scripts({"zt-meta"}), std::nullopt);

  // zt-alpha obsoletes zt-old < 1.0, which is still installed.
  EXPECT_EQ(yum.installed_zembra_obsoletes(), std::vector<std::string>{"zt-old-0.5-1.noarch"});
  EXPECT_EQ(yum.remove_packages_nodeps({}), "");
  yum.remove_packages_nodeps({"zt-old"});
  EXPECT_TRUE(yum.installed_zembra_obsoletes().empty());
}

TEST_F(YumTest, Verification) {
  Yum yum;
  const std::string conf = "/etc/zt-alpha/alpha.conf", data = "/usr/share/zt-alpha/data.txt";
  // rpm also reports that the installed zt-old is obsoleted by zt-alpha:
  // that fails the package, not its files.
  EXPECT_EQ(yum.verify_package("zt-alpha", std::nullopt), 0);
  EXPECT_EQ(yum.verify_package("zt-alpha", data), 1);
  yum.remove_packages_nodeps({"zt-old"});
  EXPECT_EQ(yum.verify_package("zt-alpha", std::nullopt), 1) << sh("rpm -V --nomtime zt-alpha || true").second;
  EXPECT_EQ(yum.verify_package("", std::nullopt), 0);
  EXPECT_EQ(yum.verify_package("no-such-package", std::nullopt), 1);
  std::ofstream(conf, std::ios::app) << "changed\n";
  EXPECT_EQ(yum.verify_package("zt-alpha", std::nullopt), 0);
  EXPECT_EQ(yum.verify_package("zt-alpha", conf), 0);
  EXPECT_EQ(yum.verify_package("zt-alpha", data), 1);  // other files' failures do not count
  ::unlink(data.c_str());
  EXPECT_EQ(yum.verify_package("zt-alpha", data), 0);
}

TEST_F(YumTest, InstallUpgradeAndErase) {
  Yum yum;
  yum.install_or_upgrade_from_file({RpmRoot::rpm_file("zt-beta-1.0-1")});
  EXPECT_EQ(yum.get_package_version("zt-beta"), "1.0-1");
  // --oldpackage: the older file goes back on.
  yum.install_or_upgrade_from_file({RpmRoot::rpm_file("zt-beta-0.9.1-1")});
  EXPECT_EQ(yum.get_package_version("zt-beta"), "0.9.1-1");
  EXPECT_THROW(yum.install_or_upgrade_from_file({"/no/such/package.rpm"}), Zembra::Exception);
  yum.remove_packages_nodeps({"zt-beta"});  // zt-alpha needs it: no dependency check
  EXPECT_EQ(yum.get_package_version("zt-beta"), std::nullopt);
  EXPECT_EQ(yum.get_package_version("zt-alpha"), kAlpha);
  EXPECT_EQ(std::getenv(Zembra::Binaries::Role::Cmd::kParentMarker), nullptr);
  EXPECT_FALSE(dir_.locked(Rpm::kLockName));
}

TEST_F(YumTest, SignaturesByTheMakersKey) {
  const auto& root = RpmRoot::get();
  const std::string sig = std::string(RpmRoot::kSig) + "/";
  ASSERT_EQ(root.maker_fpr.size(), 40u);
  Yum yum;
  Gpg gpg;
  // The built-in fingerprint knows none of the test's keys.
  EXPECT_FALSE(gpg.is_file_signed_by_zembra(sig + "maker.txt.gpg"));
  EXPECT_FALSE(yum.package_file_is_signed_by_zembra(sig + "maker.rpm"));

  // White space in the setting does not count.
  std::string spaced;
  for (size_t i = 0; i < root.maker_fpr.size(); i += 4) spaced += root.maker_fpr.substr(i, 4) + " ";
  struct Case {
    std::string maker;  // the fingerprint set as the maker's
    const char* file;
    bool gpg_says;      // is_file_signed_by_zembra
    bool rpm_says;      // package_file_is_signed_by_zembra, for a package file
  } cases[] = {
      {spaced, "maker.txt.gpg", true, false},
      {spaced, "maker.txt.sig", true, false},  // detached, beside its data
      {spaced, "other.txt.gpg", false, false},
      {spaced, "other.txt.sig", false, false},
      {spaced, "plain.txt", false, false},
      {spaced, "no-such-file", false, false},
      // rpmsign of rpm 4.18 signs the header only; the key id is the last
      // 16 characters of the fingerprint.
      {spaced, "maker.rpm", false, true},
      {spaced, "other.rpm", false, false},
      {spaced, "unsigned.rpm", false, false},
      {root.other_fpr, "other.rpm", false, true},
      {root.other_fpr, "maker.rpm", false, false},
      {root.other_fpr, "other.txt.gpg", true, false},
      // The maker's key id on a payload changed after signing: rpm's check
      // fails the digests.
      {spaced, "tampered.rpm", false, false},
      // A key id that rpm's keyring cannot verify.
      {root.stranger_fpr, "stranger.rpm", false, false},
      // gpg reports a good signature, but by a key that is revoked or
      // expired now.
      {root.revoked_fpr, "revoked.txt.gpg", false, false},
      {root.expired_fpr, "expired.txt.gpg", false, false},
      // rpm's own check passes a package signed by such a key.
      {root.revoked_fpr, "revoked.rpm", false, false},
      {root.expired_fpr, "expired.rpm", false, false},
      // A signature by the maker's signing subkey: VALIDSIG names the
      // maker's key as the primary key.
      {root.subkey_fpr, "subkey.txt.gpg", true, false},
      {root.subkey_signing_fpr, "subkey.txt.gpg", true, false},
      {root.other_fpr, "subkey.txt.gpg", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " with " + c.maker);
    Gpg::ZEMBRA_FINGERPRINT = c.maker;
    EXPECT_EQ(gpg.is_file_signed_by_zembra(sig + c.file), c.gpg_says);
    if (std::string_view(c.file).ends_with(".rpm")) {
      EXPECT_EQ(yum.package_file_is_signed_by_zembra(sig + c.file), c.rpm_says);
    }
  }
  // The verdict on gpg's own words.
  const std::string fpr = root.maker_fpr;
  const std::string valid = "[GNUPG:] VALIDSIG " + fpr + " 2024-01-01 1 0 4 0 1 10 00 " + fpr + "\n";
  EXPECT_TRUE(Gpg::_signed_by(fpr, 0, "[GNUPG:] NEWSIG\n[GNUPG:] GOODSIG X Y\n" + valid));
  EXPECT_FALSE(Gpg::_signed_by(fpr, 256, "[GNUPG:] NEWSIG\n[GNUPG:] GOODSIG X Y\n" + valid));
  EXPECT_FALSE(Gpg::_signed_by(fpr, 0, "[GNUPG:] NEWSIG\n[GNUPG:] BADSIG X Y\n" + valid));
  // The key's state in gpg's listing: the maker's primary key revoked or
  // expired; a usable one; a revoked subkey or another revoked key does
  // not count.
  const std::string fpr_line = "fpr:::::::::" + fpr + ":\n";
  for (const char* validity : {"r", "e"})
    EXPECT_TRUE(Gpg::_revoked_or_expired(fpr, 0, std::string("pub:") + validity + ":2048:1:X:1:::::::\n" + fpr_line))
        << validity;
  EXPECT_FALSE(Gpg::_revoked_or_expired(fpr, 0, "pub:u:2048:1:X:1:::::::\n" + fpr_line + "sub:r:2048:1:Y:1::::\n"));
  EXPECT_FALSE(Gpg::_revoked_or_expired(fpr, 0, "pub:r:2048:1:X:1:::::::\nfpr:::::::::" + root.other_fpr + ":\n"));
  EXPECT_FALSE(Gpg::_revoked_or_expired(fpr, 2 << 8, "gpg: error reading key: No public key\n"));
  // Two signatures: the good one is another key's, the maker's is bad.
  EXPECT_FALSE(Gpg::_signed_by(fpr, 0,
                               "[GNUPG:] NEWSIG\n[GNUPG:] GOODSIG X Y\n[GNUPG:] VALIDSIG " + root.other_fpr +
                                   " 2024-01-01 1 0 4 0 1 10 00 " + root.other_fpr + "\n[GNUPG:] NEWSIG\n" + valid));
}

TEST_F(YumTest, KeyImport) {
  Yum yum;
  const std::string sig = RpmRoot::kSig;
  // Warnings go to a file of the test's.
  const std::string warnings = "/tmp/pkgr-key-warnings";
  int fd = ::open(warnings.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  const int saved = Zembra::Carp::err_fd;
  Zembra::Carp::err_fd = fd;
  Zembra::Finally back{[saved, fd] {
    Zembra::Carp::err_fd = saved;
    ::close(fd);
  }};
  EXPECT_EQ(yum.add_repo_keys({"/no/such/key.asc"}), 0);
  EXPECT_NE(Zembra::Test::read_text(warnings).find("/no/such/key.asc: import read failed"), std::string::npos);
  ASSERT_EQ(::ftruncate(fd, 0), 0);
  // One imported key is enough, and the failure after it is not warned about.
  EXPECT_EQ(yum.add_repo_keys({sig + "/maker.asc", "/no/such/key.asc"}), 1);
  EXPECT_EQ(Zembra::Test::read_text(warnings), "");
  // The imported key is a package named by the key id's last 8 characters.
  std::string id = RpmRoot::get().maker_fpr.substr(32);
  for (auto& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(sh("rpm -q gpg-pubkey-" + id + " >/dev/null").first, 0) << id;
}

TEST_F(YumTest, VersionLocks) {
  auto [status, out] = sh(
      "dnf -q versionlock add zt-meta zt-old zt-toolset-13\n"
      "echo 'zt-release.*' >> /etc/dnf/plugins/versionlock.list");
  ASSERT_EQ(status, 0) << out;
  Yum yum;
  EXPECT_TRUE(yum.get_version_locks({}).empty());
  // A name with "-digit" in it is locked, a shorter one is not.
  EXPECT_EQ(yum.get_version_locks({"zt-me", "zt-meta", "zt-alpha", "zt-release", "zt-old", "zt-toolset",
                                   "zt-toolset-13"}),
            (std::vector<std::string>{"zt-meta", "zt-release", "zt-old", "zt-toolset-13"}));
  // Hand-written entries: a name alone whose name begins with another
  // package's name, a name and a version only, the old yum's form with
  // the epoch first (of an installed package, of one not installed, with a
  // release that does not begin with a digit).  Each locks its own package
  // and no other.
  {
    auto [st, text] = sh("rpm -U --nodeps " + RpmRoot::rpm_file("zt-toolset-13-1.0-1") +
                         "\ncp /etc/dnf/plugins/versionlock.list /tmp/zt-locks\n"
                         "printf 'zt-meta-2-tools\\nzt-toolset-13-1.0\\nzt-epoch-2.0\\n0:zt-beta-0.9.1-1.*\\n"
                         "0:zt-gone-1.0-1.*\\n1:zt-alt-3-2.0-alt1.*\\n' > /etc/dnf/plugins/versionlock.list");
    ASSERT_EQ(st, 0) << text;
    EXPECT_EQ(yum.get_version_locks({"zt-meta", "zt-toolset", "zt-toolset-13", "zt-epoch", "zt-beta", "zt-old",
                                     "zt-gone", "zt-alt", "zt-alt-3"}),
              (std::vector<std::string>{"zt-toolset-13", "zt-epoch", "zt-beta", "zt-gone", "zt-alt-3"}));
    ASSERT_EQ(sh("mv /tmp/zt-locks /etc/dnf/plugins/versionlock.list\nrpm -e zt-toolset-13").first, 0);
  }
  // A lock keeps an update away.
  EXPECT_EQ(yum.check_updates_available("zt-meta"), 0);
  EXPECT_EQ(yum.remove_version_locks({}), 0);
  EXPECT_EQ(yum.remove_version_locks({"zt-meta"}), 1);
  EXPECT_EQ(yum.get_version_locks({"zt-meta", "zt-old"}), std::vector<std::string>{"zt-old"});
  EXPECT_EQ(yum.check_updates_available("zt-meta"), 100 << 8);
  EXPECT_EQ(yum.check_updates_available("zt-release"), 0);

  // A configured repository that cannot be read: the locks are read and
  // removed all the same.
  {
    std::ofstream("/etc/yum.repos.d/zt-broken.repo")
        << "[zt-broken]\nname=unreadable\nbaseurl=file:///no/such/repo\ngpgcheck=0\n";
    Zembra::Finally gone{[] { ::unlink("/etc/yum.repos.d/zt-broken.repo"); }};
    ASSERT_NE(sh("dnf -q check-update").first, 0);  // dnf itself fails on it
    EXPECT_EQ(yum.get_version_locks({"zt-old", "zt-toolset-13"}), (std::vector<std::string>{"zt-old", "zt-toolset-13"}));
    EXPECT_EQ(yum.remove_version_locks({"zt-toolset-13"}), 1);
    EXPECT_EQ(yum.get_version_locks({"zt-old", "zt-toolset-13"}), std::vector<std::string>{"zt-old"});
  }

  EXPECT_EQ(yum.package_manager_path(), "/usr/bin/dnf");
  ASSERT_EQ(::rename("/usr/bin/dnf", "/usr/bin/dnf.away"), 0);
  Zembra::Finally back{[] { ::rename("/usr/bin/dnf.away", "/usr/bin/dnf"); }};
  Yum without;
  EXPECT_EQ(without.package_manager_path(), "");
  EXPECT_THROW(without.check_updates_available("zt-release"), Zembra::Exception);
}

TEST_F(YumTest, InstallabilityCheckReplacesALeftOverTestPackage) {
  ::mkdir("/usr/local/zembra", 0755);
  ::mkdir("/usr/local/zembra/install", 0755);
  auto [status, out] = sh("cp " + RpmRoot::rpm_file("zembra-pkgr-test-1.0-1") + " " + Yum::TEST_PACKAGE_FILE +
                          "\nrpm -U " + Yum::TEST_PACKAGE_FILE + " 2>/dev/null\nrm " + Yum::TEST_MARKER_FILE);
  ASSERT_EQ(status, 0) << out;
  Zembra::Finally restore{[] {
    ::unlink(Yum::TEST_PACKAGE_FILE.c_str());
    Yum::PROBE_PACKAGE = "rpm";
  }};
  Yum yum;
  // Debian's rpm is no package of its own database: the probe fails.
  auto probe = yum.verify_package_manager_can_install_packages(nullptr);
  EXPECT_EQ(probe.first, 0);
  EXPECT_NE(probe.second.find("package rpm is not installed"), std::string::npos) << probe.second;

  Yum::PROBE_PACKAGE = "zt-release";
  Zembra::Test::KeptLogger log;
  EXPECT_EQ(yum.verify_package_manager_can_install_packages(&log), (std::pair<int, std::string>{1, ""}));
  EXPECT_EQ(log.count("info", "earlier check"), 1u);
  EXPECT_EQ(log.count("info", "Installing"), 1u);
  EXPECT_EQ(yum.get_package_version(Yum::TEST_PACKAGE), std::nullopt);  // removed again
  EXPECT_NE(::access(Yum::TEST_MARKER_FILE.c_str(), F_OK), 0);

  // A broken package file is a failed check with a message, not an exception.
  std::ofstream(Yum::TEST_PACKAGE_FILE, std::ios::trunc) << "garbage\n";
  auto [ok, message] = yum.verify_package_manager_can_install_packages(nullptr);
  EXPECT_EQ(ok, 0);
  EXPECT_NE(message.find(Yum::TEST_PACKAGE_FILE), std::string::npos);

  // A base installation runs only the probe.
  ::setenv(Zembra::Binaries::Role::Cmd::kBaseInstallEnv, "1", 1);
  EXPECT_EQ(yum.verify_package_manager_can_install_packages(nullptr), (std::pair<int, std::string>{1, ""}));
  ::unsetenv(Zembra::Binaries::Role::Cmd::kBaseInstallEnv);
}

// rpm holds its lock for a whole transaction: a locking command
// waits until the transaction is over, and the lock ages are reported.
TEST_F(YumTest, LockWaitsForARealRpmTransaction) {
  SlowInstall slow;
  ASSERT_TRUE(slow.started());
  Yum yum;
  auto locks = yum.get_active_locks();
  ASSERT_FALSE(locks.empty());
  bool rpm_lock = false;
  for (const auto& [file, age] : locks) {
    EXPECT_GE(age, 0);
    rpm_lock = rpm_lock || file == Rpm::LOCK_FILES[0].path;
  }
  EXPECT_TRUE(rpm_lock);

  ReleasingLogger log;
  Rpm rpm;
  EXPECT_EQ(rpm.wait_for_locks(&log), 1);
  EXPECT_GE(log.count("info", "Waiting for"), 1u);
  EXPECT_FALSE(Zembra::Binaries::Role::tool_lock_holders(Rpm::LOCK_FILES[0]));
  int status = slow.finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(yum.get_package_version("zt-slow"), "1.0-1");
  EXPECT_TRUE(yum.get_active_locks().empty());
}

// rpm's lock is a write record lock on its lock file: a process that keeps
// the file open without it (one that ran a transaction and stays alive)
// makes no locking command wait; one that holds it does, as rpm itself does.
TEST_F(YumTest, RpmLockIsTestedAsRpmTakesIt) {
  using How = Zembra::Test::FileHolder::How;
  const std::string file = Rpm::LOCK_FILES[0].path;
  struct Case {
    const char* state;
    How how;
    bool waits;
  } cases[] = {
      {"held open", How::OpenOnly, false},
      {"flocked", How::Flock, false},
      {"record-locked", How::Fcntl, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    Zembra::Test::FileHolder holder(file, c.how);
    // rpm itself: a transaction (without a terminal) gives up at once on
    // the lock, or runs.
    auto [status, out] = sh("timeout 30 rpm -U --replacepkgs --nodeps " + RpmRoot::rpm_file("zt-old-0.5-1") +
                            " 2>&1; echo \"rc=$?\"");
    EXPECT_NE(out.find(c.waits ? "can't create transaction lock" : "rc=0"), std::string::npos) << out;
    Rpm rpm(Zembra::Binaries::Role::CmdOptions{.lock_timeout = 2});
    const double start = Zembra::Binaries::Role::Cmd::_monotonic_now();
    if (c.waits) {
      EXPECT_THROW(rpm.remove_packages_nodeps({"zt-old"}), Zembra::Exception);
      EXPECT_EQ(Yum().get_package_version("zt-old"), "0.5-1");
      EXPECT_EQ(Yum().get_active_locks().size(), 1u);
    } else {
      EXPECT_EQ(rpm.wait_for_locks(nullptr), 1);
      EXPECT_LT(Zembra::Binaries::Role::Cmd::_monotonic_now() - start, 1.0);
      EXPECT_TRUE(Yum().get_active_locks().empty());
    }
  }
  // Nothing holds it: the erase runs.
  Rpm rpm(Zembra::Binaries::Role::CmdOptions{.lock_timeout = 2});
  rpm.remove_packages_nodeps({"zt-old"});
  EXPECT_EQ(Yum().get_package_version("zt-old"), std::nullopt);
}

// A reader of the rpm database (an rpm query whose output nobody reads yet,
// as a package daemon keeps the database open) holds the database's files
// open but no transaction lock: rpm -e runs at once, and so does a locking
// command of ours.
TEST_F(YumTest, LockingCommandsDoNotWaitForDatabaseReaders) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t reader = ::fork();
  if (reader == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<std::string> words{"rpm", "-q", "--qf", "%{NAME} %{DESCRIPTION}\n"};
    for (int i = 0; i < 20000; ++i) words.emplace_back("zt-alpha");
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    ::execv("/usr/bin/rpm", argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  Zembra::Finally reap{[reader, &out] {
    ::kill(reader, SIGKILL);
    ::waitpid(reader, nullptr, 0);
    ::close(out[0]);
  }};
  // The reader blocks on its full pipe with the database open.
  const std::string shm = "/var/lib/rpm/rpmdb.sqlite-shm";
  bool open = false;
  for (int i = 0; i < 100 && !open; ++i) {
    open = !Zembra::Fuser::check({shm}).empty();
    if (!open) ::usleep(100000);
  }
  ASSERT_TRUE(open) << "the reader never opened " << shm;
  EXPECT_EQ(sh("rpm -e --nodeps zt-old").first, 0);  // rpm itself does not wait

  Rpm rpm(Zembra::Binaries::Role::CmdOptions{.lock_timeout = 3});
  EXPECT_EQ(rpm.wait_for_locks(nullptr), 1);
  EXPECT_EQ(rpm.remove_packages_nodeps({"zt-meta"}).find("error"), std::string::npos);
  EXPECT_EQ(Yum().get_package_version("zt-meta"), std::nullopt);
  EXPECT_EQ(::waitpid(reader, nullptr, WNOHANG), 0) << "the reader ended before the checks";
}

// The facade's bound holds while rpm keeps its lock: the check ends with
// the time-out message and does not wait for the transaction.
TEST_F(YumTest, InstallabilityCheckThroughTheFacadeIsBounded) {
  ::mkdir("/usr/local/zembra", 0755);
  ::mkdir("/usr/local/zembra/install", 0755);
  auto [status, out] = sh("cp " + RpmRoot::rpm_file("zembra-pkgr-test-1.0-1") + " " + Yum::TEST_PACKAGE_FILE +
                          "\nrpm -U " + Yum::TEST_PACKAGE_FILE + " 2>/dev/null");
  ASSERT_EQ(status, 0) << out;
  const double saved = Zembra::Pkgr::INSTALL_CHECK_TIMEOUT;
  Zembra::Finally restore{[saved] {
    ::unlink(Yum::TEST_PACKAGE_FILE.c_str());
    Yum::PROBE_PACKAGE = "rpm";
    Zembra::Pkgr::INSTALL_CHECK_TIMEOUT = saved;
  }};
  Zembra::Pkgr::PKGR = std::make_unique<Yum>();
  Yum::PROBE_PACKAGE = "zt-release";
  Zembra::Pkgr::INSTALL_CHECK_TIMEOUT = 1;

  SlowInstall slow;
  ASSERT_TRUE(slow.started());
  ::alarm(1000);
  auto [ok, message] = Zembra::Pkgr::verify_package_manager_can_install_packages();
  unsigned left = ::alarm(0);
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(message, Zembra::Pkgr::kInstallCheckTimedOut);
  EXPECT_TRUE(slow.running());  // the check gave up; the transaction still waits
  EXPECT_GE(left, 990u);        // the outer alarm was given back
  EXPECT_FALSE(Zembra::Binaries::Role::Cmd::DEADLINE.has_value());
  slow.finish();
  Zembra::Pkgr::INSTALL_CHECK_TIMEOUT = saved;
  EXPECT_EQ(Zembra::Pkgr::verify_package_manager_can_install_packages().first, 1);
}

TEST_F(YumTest, LockingCommandsShareOneLockAndWaitForTheirFiles) {
  Rpm rpm;
  Zembra::Binaries::Yum yum_tool;
  Zembra::Binaries::Dnf dnf;
  EXPECT_FALSE(rpm.needs_lock({"-q", "zt-alpha"}));
  EXPECT_TRUE(rpm.needs_lock({"-e", "--nodeps", "zt-alpha"}));
  EXPECT_FALSE(dnf.needs_lock({"versionlock", "list"}));
  EXPECT_TRUE(dnf.needs_lock({"install", "x"}));
  EXPECT_FALSE(yum_tool.needs_lock({"list"}));
  EXPECT_EQ(rpm.lock_to_hold(), dnf.lock_to_hold());
  EXPECT_EQ(rpm.locks_to_wait_for().size(), 1u);
  EXPECT_EQ(dnf.locks_to_wait_for().size(), 2u);
  // The files are the ones the real tools use.
  for (const auto& file : rpm.locks_to_wait_for()) EXPECT_EQ(::access(file.path.c_str(), F_OK), 0) << file.path;

  // yum is dnf here, as on the releases where dnf is the package manager.
  auto listed = yum_tool.cmd({"list", "installed", "zt-alpha"});
  EXPECT_EQ(listed.status, 0) << listed.output;
  EXPECT_NE(listed.output.find("zt-alpha.noarch"), std::string::npos) << listed.output;

  Yum yum;
  {
    auto hold = yum.lock_for_external_install(nullptr);
    EXPECT_EQ(hold.state(), Zembra::Pkgr::LockHold::State::Held);
    EXPECT_TRUE(dir_.locked(Rpm::kLockName));
  }
  EXPECT_FALSE(dir_.locked(Rpm::kLockName));
  // An erase runs under the lock and the marker reaches no later run.
  yum.remove_packages_nodeps({"zt-meta"});
  EXPECT_EQ(yum.get_package_version("zt-meta"), std::nullopt);
  EXPECT_EQ(std::getenv(Zembra::Binaries::Role::Cmd::kParentMarker), nullptr);
}

TEST_F(YumTest, RepositoryQueriesWithDnf) {
  FakeRelease alma(kAlma9);
  ASSERT_EQ(Zembra::OS::package_manager(), "dnf");
  Yum yum;
  auto& rq = yum.binary_repoquery();
  EXPECT_EQ(rq.lock_to_hold(), "repoquery");
  EXPECT_FALSE(rq.needs_lock({"--all"}));
  auto all = rq.get_all_packages("file:///srv/zt-repo");
  std::vector<std::string> names;
  for (auto& p : all) names.push_back(p["name"] + "-" + p["version"]);
  std::sort(names.begin(), names.end());
  // Only the newest zt-beta: the dnf-only word limits each name to its latest.
  EXPECT_EQ(names, (std::vector<std::string>{"zt-alpha-1.2.3", "zt-beta-1.0", "zt-meta-1.1", "zt-release-9.3",
                                             "zt-shell-5.1", "zt-toolset-13-1.0"}));
  for (auto& p : all) {
    if (p["name"] == "zt-alpha") {
      EXPECT_EQ(p, (std::map<std::string, std::string>{{"name", "zt-alpha"},
                                                      {"epoch", "0"},
                                                      {"version", "1.2.3"},
                                                      {"release", "4.zq11"},
                                                      {"arch", "noarch"},
                                                      {"summary", "Test package zt-alpha"}}));
    }
  }
  auto chosen = rq.get_all_packages("file:///srv/zt-repo", {"name", "arch"});
  ASSERT_FALSE(chosen.empty());
  EXPECT_EQ(chosen[0].size(), 2u);

  EXPECT_TRUE(rq.get_all_packages("file:///no/such/repo").empty());
  // Also where dnf skips a repository it cannot read and still exits with 0.
  auto [status, out] = sh("sed -i 's/skip_if_unavailable=False/skip_if_unavailable=True/' /etc/dnf/dnf.conf");
  ASSERT_EQ(status, 0) << out;
  Zembra::Finally conf{[] { sh("sed -i 's/skip_if_unavailable=True/skip_if_unavailable=False/' /etc/dnf/dnf.conf"); }};
  EXPECT_TRUE(rq.get_all_packages("file:///no/such/repo").empty());
  EXPECT_THROW(rq.get_all_packages(""), Zembra::Exception);

  auto providers = rq.whatprovides(std::string("zt-webthing"));
  ASSERT_EQ(providers.size(), 1u);
  EXPECT_EQ(providers[0], (std::map<std::string, std::string>{{"REPOID", "zt"},
                                                             {"NAME", "zt-alpha"},
                                                             {"EPOCH", "0"},
                                                             {"VERSION", "1.2.3"},
                                                             {"RELEASE", "4.zq11"},
                                                             {"ARCH", "noarch"},
                                                             {"SUMMARY", "Test package zt-alpha"},
                                                             {"URL", "https://example.com/zt-alpha"}}));
  EXPECT_TRUE(rq.whatprovides(std::string("nothing-provides-this")).empty());
  EXPECT_THROW(rq.whatprovides(std::nullopt), Zembra::Exception);

  const auto a = Zembra::Binaries::RepoQuery::_make_separator("ATTR");
  const auto p = Zembra::Binaries::RepoQuery::_make_separator("PKG");
  const auto marker = Zembra::Binaries::RepoQuery::_marker();
  EXPECT_TRUE(a.starts_with(marker) && a.ends_with(marker));
  EXPECT_NE(a.find("~" + std::to_string(::getpid()) + "~ATTR~"), std::string::npos);
  EXPECT_NE(p.find("~" + std::to_string(::getpid()) + "~PKG~"), std::string::npos);
}

// The old release (CentOS 7): yum and repoquery are the old tools, which
// Debian does not carry; the stand-in pkgr_rpm plays them.  rpm is real.
class OldReleaseTest : public YumTest {
 protected:
  void SetUp() override {
    YumTest::SetUp();
    for (const char* tool : {"/usr/bin/yum", "/usr/bin/repoquery"}) {
      ::unlink(tool);
      ASSERT_EQ(::symlink(Zembra::Test::fixture_path("pkgr_rpm").c_str(), tool), 0) << tool;
    }
    ::mkdir("/srv/zt-old-repo", 0755);
    std::ofstream("/srv/zt-old-repo/packages", std::ios::trunc)
        << "bash|4.2.46-35.el7_9|x86_64|/bin/sh,bash|The shell|http://tiswww.case.edu/php/chet/bash/bashtop.html\n"
        << "nginx|1.20.1-10.el7|x86_64|webserver|Web server|https://nginx.org\n";
  }
  void TearDown() override {
    ::unlink("/usr/bin/yum");
    ::unlink("/usr/bin/repoquery");
    EXPECT_EQ(::symlink("dnf-3", "/usr/bin/yum"), 0);
    EXPECT_EQ(::symlink("/usr/libexec/dnf-utils-3", "/usr/bin/repoquery"), 0);
    YumTest::TearDown();
  }
  FakeRelease centos_{kCentos7};
};

// Root's rpm runs get a terminal as input there; yum runs do not.
TEST_F(OldReleaseTest, TerminalForRpmOnly) {
  ASSERT_TRUE(Zembra::OS::retry_rpm_cmd_no_tty_hack());
  EXPECT_EQ(Zembra::Pkgr::name(), "yum");
  Rpm rpm;
  auto r = rpm.cmd({"--eval", "%(test -t 0 && echo tty || echo notty)"});
  EXPECT_EQ(r.output, "tty\n");
  Zembra::Binaries::Yum yum_tool;
  EXPECT_EQ(yum_tool.cmd({"-q", "--", "tty-probe"}).output, "notty\n");
}

TEST_F(OldReleaseTest, RepositoryQueriesWithYum) {
  ASSERT_EQ(Zembra::OS::package_manager(), "yum");
  Yum yum;
  auto& rq = yum.binary_repoquery();
  auto all = rq.get_all_packages("file:///srv/zt-old-repo");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["name"], "bash");
  EXPECT_EQ(all[0]["summary"], "The shell");
  EXPECT_TRUE(rq.get_all_packages("file:///no/such/repo").empty());
  auto providers = rq.whatprovides(std::string("webserver"));
  ASSERT_EQ(providers.size(), 1u);
  EXPECT_EQ(providers[0]["NAME"], "nginx");
  EXPECT_EQ(providers[0]["ARCH"], "x86_64");
}

// The parsers' own rules, on texts rpm does not print for the fixture
// packages.
TEST(RpmParsers, ChangelogEdgesAndDetails) {
  auto log = Rpm::_parse_changelog(
      "# zembra-base\n"
      "  dropped before any entry\n"
      "* Mon Jan 01 2024 Dev <dev@example.com> - 11.2.3-4\n"
      "  dropped before the first entry\n"
      "- First change\n"
      "  continued\n"
      "\n"
      "- Second\n"
      "# other\n"
      "- Under the old version\n");
  EXPECT_EQ(log["zembra-base"]["11.2.3-4"], (std::vector<std::string>{"First change continued", "Second"}));
  EXPECT_EQ(log["other"]["11.2.3-4"], (std::vector<std::string>{"Under the old version"}));
  EXPECT_EQ(Rpm::_parse_verify("bash", std::nullopt, "package bash is not installed\n"), 1);
  auto details = Rpm::_parse_details("a|~|0|~|1|~|2|~|x86_64|~|S|~|U|~~|\nb|~|0|~|1|~|2|~|x86_64|~|S|~||~~|\n");
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details[0]["NAME"], "a");
}

}  // namespace
