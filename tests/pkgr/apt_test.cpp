// The apt back-end and the facade against the real package database of
// this machine (inside the throwaway root), and the back-end's parsers.
#include "pkgr/apt.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "errors/exception.h"
#include "logging/finally.h"
#include "pkgr/pkgr.h"
#include "pkgr/deb_root.h"
#include "pkgr/pkgr_fixture.h"
#include "pkgr/text.h"
#include "saferun/simple.h"

namespace {

using Zembra::Pkgr::Apt;

std::string real_version(const std::string& package) {
  return Zembra::SafeRun::Simple::saferunnoerror({"/usr/bin/dpkg-query", "-W", "-f=${Version}", package})
      .value_or("");
}

TEST(AptVersions, InstalledUnknownAndWithArchitecture) {
  Apt apt;
  EXPECT_EQ(apt.get_package_version("bash"), real_version("bash"));
  EXPECT_EQ(apt.get_package_version("no-such-package-zq"), std::nullopt);
  // An unknown name among installed ones hides nothing.
  auto m = apt.installed_packages({"no-such-package-zq", "bash", "coreutils"});
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m["coreutils"], real_version("coreutils"));

  auto arch = apt.get_version_with_arch_suffix({"bash"});
  ASSERT_EQ(arch.size(), 1u);
  EXPECT_TRUE(arch["bash"].starts_with(real_version("bash") + ":")) << arch["bash"];
  EXPECT_EQ(apt.get_package_version("bash"), real_version("bash"));

  EXPECT_EQ(apt.is_installed("bash"), 1);
  EXPECT_EQ(apt.is_installed("no-such-package-zq"), 0);
  EXPECT_THROW(apt.get_package_version("-Dh"), Zembra::Exception);
}

TEST(AptVersions, InstalledWhateverTheWantedStateAndTheErrorFlag) {
  auto m = Apt::_parse_installed(
      "ii  alpha 1.0 amd64\n"
      "rc  beta 2.0 amd64\n"
      "iU  gamma 3.0 all\n"
      "dpkg-query: no packages found matching delta\n"
      "hi  held 4.0 amd64\n"
      "iiR broken 5.0 amd64\n"
      "ri  leaving 6.0 all\n"
      "iHR half 7.0 all\n"
      "un  unknown  \n"
      "ii  alpha 1.1 amd64\n",
      false);
  EXPECT_EQ(m, (Zembra::Pkgr::VersionMap{{"alpha", "1.1"}, {"held", "4.0"}, {"broken", "5.0"}, {"leaving", "6.0"}}));
  EXPECT_EQ(Apt::_parse_installed("ii  alpha 1.0 amd64\n", true)["alpha"], "1.0:amd64");
}

// The package database of this root, changed by a test through the real
// tools and restored whole when the test ends.
struct DpkgDatabase {
  static constexpr const char* kStatus = "/var/lib/dpkg/status";
  std::string saved = slurp(kStatus);
  ~DpkgDatabase() { write_status(saved); }
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static void write_status(const std::string& text) {
    const std::string tmp = std::string(kStatus) + ".zqtest";
    std::ofstream(tmp, std::ios::binary | std::ios::trunc) << text;
    ASSERT_EQ(::rename(tmp.c_str(), kStatus), 0);
  }
  // Sets the wanted state of PACKAGE with dpkg --set-selections.
  static void select(const std::string& package, const std::string& wanted) {
    auto r = Zembra::SafeRun::Simple::saferunallerrors(
        {"/bin/sh", "-c", "echo \"$0 $1\" | /usr/bin/dpkg --set-selections", package, wanted});
    ASSERT_TRUE(r.has_value());
  }
  // The reinstall-required flag, which only a failed unpack sets: written
  // into the package's status line as dpkg writes it.
  void flag_reinstall_required(const std::string& package) {
    std::string text = slurp(kStatus);
    const std::string head = "Package: " + package + "\n";
    size_t at = text.starts_with(head) ? 0 : text.find("\n" + head);
    ASSERT_NE(at, std::string::npos);
    size_t line = text.find("\nStatus: ", at + 1);
    ASSERT_NE(line, std::string::npos);
    size_t end = text.find('\n', line + 1);
    std::string status = text.substr(line + 9, end - line - 9);  // "install ok installed"
    auto words = Zembra::Pkgr::split_ws(status);
    ASSERT_EQ(words.size(), 3u) << status;
    text.replace(line + 9, end - line - 9, words[0] + " reinstreq " + words[2]);
    write_status(text);
  }
  static std::string state(const std::string& package) {
    return Zembra::SafeRun::Simple::saferunnoerror({"/usr/bin/dpkg-query", "-W", "-f=${db:Status-Abbrev}", package})
        .value_or("");
  }
};

TEST(AptVersions, HeldRemovedAndBrokenPackagesAreInstalled) {
  DpkgDatabase db;
  Zembra::Test::DebPackages debs;  // purged before the database goes back
  Zembra::Test::LockDir dir;
  const std::string version = real_version("bash");
  ASSERT_FALSE(version.empty());
  struct Case {
    const char* how;
    const char* package;
    std::function<void()> change;
    const char* state;  // as dpkg-query prints it
    bool held;
    bool installed;
  } cases[] = {
      // Unpacked and configured once, waiting for triggers: installed, as
      // dpkg and apt say (nginx after a module package).
      {"triggers pending", "zqt-watch", [] { Zembra::Test::DebPackages::install_waiting_triggers(); }, "it ", false,
       true},
      {"triggers awaited", "zqt-module", [] {}, "iW ", false, true},
      // Gone but for its configuration files.
      {"configuration files only", "zqt-conf", [] { Zembra::Test::DebPackages::install_and_remove_conf(); }, "rc ",
       false, false},
      {"apt-mark hold", "bash",
       [] { Zembra::SafeRun::Simple::saferunallerrors({"/usr/bin/apt-mark", "hold", "bash"}); }, "hi ", true, true},
      {"reinstall required", "bash", [&db] { db.flag_reinstall_required("bash"); }, "hiR", true, true},
      {"apt-mark unhold", "bash",
       [] { Zembra::SafeRun::Simple::saferunallerrors({"/usr/bin/apt-mark", "unhold", "bash"}); }, "iiR", false, true},
      {"deinstall", "bash", [] { DpkgDatabase::select("bash", "deinstall"); }, "riR", false, true},
      {"purge", "bash", [] { DpkgDatabase::select("bash", "purge"); }, "piR", false, true},
      {"install", "bash", [] { DpkgDatabase::select("bash", "install"); }, "iiR", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    c.change();
    const std::string package = c.package;
    ASSERT_EQ(DpkgDatabase::state(package), c.state);
    const std::string v = package == "bash" ? version : "1.0";
    Apt apt;
    EXPECT_EQ(apt.get_package_version(package), c.installed ? std::optional<std::string>(v) : std::nullopt);
    EXPECT_EQ(apt.is_installed(package), c.installed ? 1 : 0);
    const Zembra::Pkgr::VersionMap listed = c.installed ? Zembra::Pkgr::VersionMap{{package, v}} : Zembra::Pkgr::VersionMap{};
    EXPECT_EQ(apt.query({package}), listed);
    EXPECT_EQ(apt.installed_packages({package, "coreutils"}).count(package), c.installed ? 1u : 0u);
    EXPECT_EQ(apt.what_provides(package), c.installed ? std::optional<std::string>(package) : std::nullopt);
    EXPECT_EQ(apt.get_version_locks({package}).size(), c.held ? 1u : 0u);
    Zembra::Pkgr::_reset_instance();
    EXPECT_EQ(Zembra::Pkgr::get_package_version(package), c.installed ? std::optional<std::string>(v) : std::nullopt);
  }
}

TEST(AptOwners, RealDatabase) {
  Apt apt;
  auto owners = apt.what_owns({"/bin/bash", "/usr/bin/bash"});
  EXPECT_EQ(owners, (Zembra::Pkgr::Record{{"bash", real_version("bash")}}));
  EXPECT_THROW(apt.what_owns({"/bin/bash", "/no/such/file"}), Zembra::Exception);
  EXPECT_EQ(apt.what_owns_no_errors({"/bin/bash", "/no/such/file"}).size(), 1u);
  EXPECT_TRUE(apt.what_owns_no_errors({"/no/such/file"}).empty());
  // A merged-/usr path that dpkg lists under the top level.
  EXPECT_EQ(apt.what_owns_no_errors({"/usr/bin/ls", "/no/such/file"}),
            (Zembra::Pkgr::Record{{"coreutils", real_version("coreutils")}}));
  EXPECT_EQ(Zembra::Pkgr::what_owns_no_errors({"/usr/bin/ls"}), apt.what_owns({"/usr/bin/ls"}));
  EXPECT_EQ(apt.what_package_owns_this_file("/bin/bash"), "bash");
  // dash diverts /bin/sh: the diversion lines name no package.
  EXPECT_EQ(apt.what_owns({"/bin/sh"}), (Zembra::Pkgr::Record{{"dash", real_version("dash")}}));
  EXPECT_EQ(apt.what_provides("/bin/sh"), "dash");
}

TEST(AptProviders, PathNameAndCapability) {
  Apt apt;
  Apt::provides_cache.clear();
  Apt::provides_parsed = false;
  EXPECT_EQ(apt.what_provides("/bin/bash"), "bash");
  EXPECT_EQ(apt.what_provides("bash"), "bash");
  EXPECT_FALSE(Apt::provides_parsed);
  EXPECT_EQ(apt.what_provides("no-such-capability-zq"), std::nullopt);
  EXPECT_TRUE(Apt::provides_parsed);
  EXPECT_EQ(apt.what_provides("awk"), real_version("mawk").empty() ? std::nullopt : std::optional<std::string>("mawk"));
  EXPECT_EQ(apt.is_capability_available(std::nullopt), 0);
  EXPECT_EQ(apt.is_capability_available("bash"), 1);
  auto details = apt.what_provides_with_details("/bin/bash");
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details[0]["package"], "bash");
}

TEST(AptDependencies, RequiresAndReverse) {
  auto req = Apt::_parse_requires(
      "Package: alpha\n"
      "Depends: libc6 (>= 2.36), alpha, <virtual>, plain, debconf (>= 0.5) | debconf-2.0\n"
      "Depends: ignored (= 1)\n",
      "alpha");
  ASSERT_TRUE(req);
  EXPECT_EQ(*req, (Zembra::Pkgr::Record{{"libc6", ">= 2.36"}, {"plain", "0"}, {"debconf", ">= 0.5) | debconf-2.0"}}));
  EXPECT_TRUE(Apt::_parse_requires("Package: alpha\n", "alpha")->empty());

  auto rev = Apt::_parse_rdepends("libc6\nReverse Depends:\n  zlib1g\n |libfoo\n  bash\n");
  EXPECT_EQ(rev, (std::vector<std::string>{"zlib1g", "libfoo", "bash"}));

  auto deps = Apt::_parse_dependencies("libc6 (>= 2.36), debianutils (>= 5.6-0.1)\nbase-files\n");
  EXPECT_EQ(deps["libc6"], ">= 2.36");
  EXPECT_EQ(deps["debianutils"], ">= 5.6-0.1");
  ASSERT_TRUE(deps.count("base-files"));
  EXPECT_EQ(deps["base-files"], std::nullopt);

  Apt apt;
  auto real = apt.get_package_requires("bash");
  ASSERT_TRUE(real);
  EXPECT_TRUE(real->count("base-files"));
  EXPECT_TRUE(apt.get_packages_dependencies({"bash"}).count("base-files"));
  auto users = apt.what_requires("bash");
  EXPECT_EQ(std::find(users.begin(), users.end(), "bash"), users.end());
}

TEST(AptFiles, ContentsAndInstalledList) {
  auto files = Apt::_parse_contents(
      "drwxr-xr-x root/root         0 2023-01-01 00:00 ./\n"
      "drwxr-xr-x root/root         0 2023-01-01 00:00 ./usr/bin/\n"
      "-rwxr-xr-x root/root      1234 2023-01-01 00:00 ./usr/bin/tool\n"
      "lrwxrwxrwx root/root         0 2023-01-01 00:00 ./usr/bin/t -> tool\n"
      "garbage\n");
  EXPECT_EQ(files, (std::vector<std::string>{"/usr/bin/tool", "/usr/bin/t -> tool"}));
  Apt apt;
  auto list = apt.list_files_from_installed_package("bash");
  ASSERT_TRUE(list);
  EXPECT_NE(std::find(list->begin(), list->end(), "/bin/bash"), list->end());
  EXPECT_EQ(apt.list_files_from_installed_package("no-such-package-zq"), std::nullopt);
  EXPECT_THROW(apt.list_files_from_installed_package("../../etc/shadow"), Zembra::Exception);
}

TEST(AptFiles, MultiArchLibrary) {
  // libc6 is Multi-Arch "same": dpkg keeps libc6:amd64.list and its scripts
  // under the same qualified name.
  const std::string arch =
      Zembra::SafeRun::Simple::saferunnoerror({"/usr/bin/dpkg", "--print-architecture"}).value_or("");
  ASSERT_FALSE(arch.empty());
  const std::string qualified = "libc6:" + Zembra::Pkgr::trim(arch);
  struct stat st {};
  ASSERT_EQ(::stat(("/var/lib/dpkg/info/" + qualified + ".list").c_str(), &st), 0);
  Apt apt;
  auto list = apt.list_files_from_installed_package("libc6");
  ASSERT_TRUE(list);
  EXPECT_NE(std::find_if(list->begin(), list->end(), [](const std::string& f) { return f.ends_with("/libc.so.6"); }),
            list->end());
  EXPECT_EQ(apt.list_files_from_installed_package(qualified), list);
  auto scripts = apt.get_package_scripts({"libc6"});
  ASSERT_TRUE(scripts);
  // Under the name asked for, not the info files' qualified one.
  ASSERT_EQ(scripts->count("libc6"), 1u) << scripts->size();
  EXPECT_NE((*scripts)["libc6"].find("### postinst ###"), std::string::npos);
  EXPECT_EQ(scripts->size(), 1u);  // libc6-i386 and libc6-dev are other packages
  EXPECT_EQ(apt.get_package_scripts({qualified})->count(qualified), 1u);

  // A package really installed for two architectures: one reading of NAME
  // and NAME:ARCH, every architecture listed, answers keyed by the name
  // asked for.
  {
    Zembra::Test::DebPackages debs;
    Zembra::Test::DebPackages::install_both_architectures();
    EXPECT_EQ(apt.get_package_version("zqt-lib"), "1.0");
    for (const char* name : {"zqt-lib", "zqt-lib:amd64", "zqt-lib:i386"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(apt.is_installed(name), 1);
      EXPECT_EQ(apt.get_package_version(name), "1.0");
      EXPECT_EQ(apt.query({name}), (Zembra::Pkgr::VersionMap{{name, "1.0"}}));
    }
    EXPECT_EQ(apt.get_version_with_arch_suffix({"zqt-lib", "zqt-lib:i386"}),
              (Zembra::Pkgr::VersionMap{{"zqt-lib", "1.0:amd64, 1.0:i386"}, {"zqt-lib:i386", "1.0:i386"}}));
    Zembra::Binaries::Debian::DpkgQuery q;
    q.set_with_arch_suffix(true);
    EXPECT_EQ(q.query({"zqt-lib"}), (Zembra::Pkgr::VersionMap{{"zqt-lib:amd64", "1.0"}, {"zqt-lib:i386", "1.0"}}));
    auto both = apt.get_package_scripts({"zqt-lib", "zqt-lib:i386"});
    ASSERT_TRUE(both);
    EXPECT_EQ(both->size(), 2u);
    const std::string& text = both->at("zqt-lib");
    EXPECT_NE(text.find("### postinst ###"), text.rfind("### postinst ###")) << text;  // both architectures
    EXPECT_EQ(both->count("zqt-lib:i386"), 1u);
    // A package that is not Multi-Arch "same" keeps its info files without
    // the architecture (bash.list, zqt-conf.postinst): NAME:ARCH reads them
    // for the architecture dpkg has it in, never for another one.
    Zembra::Test::DebPackages::install_conf();
    const std::string native = Zembra::Pkgr::trim(arch), foreign = native == "i386" ? "amd64" : "i386";
    struct Row {
      std::string name;
      bool own;
    };
    for (const Row& row : {Row{"bash:" + native, true}, Row{"bash:" + foreign, false}, Row{"zqt-conf:all", true},
                           Row{"zqt-conf:" + native, false}, Row{"zqt-conf:" + foreign, false}}) {
      SCOPED_TRACE(row.name);
      const std::string plain = row.name.substr(0, row.name.find(':'));
      auto list = apt.list_files_from_installed_package(row.name);
      auto scripts = apt.get_package_scripts({row.name});
      ASSERT_TRUE(scripts);
      EXPECT_EQ(apt.is_installed(row.name), row.own ? 1 : 0);
      if (row.own) {
        ASSERT_TRUE(list);
        EXPECT_EQ(list, apt.list_files_from_installed_package(plain));
        ASSERT_EQ(scripts->count(row.name), 1u);
        EXPECT_EQ(scripts->at(row.name), apt.get_package_scripts({plain})->at(plain));
        EXPECT_NE(scripts->at(row.name).find("### postinst ###"), std::string::npos);
      } else {
        EXPECT_EQ(list, std::nullopt);
        EXPECT_EQ(scripts->count(row.name), 0u);
      }
    }
    // One file of both architectures: "zqt-lib:amd64, zqt-lib:i386: PATH".
    EXPECT_EQ(apt.what_owns({"/usr/share/doc/zqt-lib/copyright"}),
              (Zembra::Pkgr::Record{{"zqt-lib:amd64", "1.0"}, {"zqt-lib:i386", "1.0"}}));
  }

  // Two architectures of one package, a package whose name extends it, and
  // a plain list that wins over qualified ones.
  struct InfoDir {
    std::string saved_dir = Apt::INFO_DIR, saved_pattern = Apt::FILE_LIST_PATTERN, path;
    InfoDir() {
      char tmpl[] = "/tmp/dpkg_info_XXXXXX";
      path = ::mkdtemp(tmpl);
      Apt::INFO_DIR = path;
      Apt::FILE_LIST_PATTERN = path + "/{}.list";
    }
    ~InfoDir() {
      Apt::INFO_DIR = saved_dir;
      Apt::FILE_LIST_PATTERN = saved_pattern;
      std::filesystem::remove_all(path);
    }
  } info;
  const std::string& dir = info.path;
  auto put = [&](const std::string& name, const std::string& text) { std::ofstream(dir + "/" + name) << text; };
  put("zqlib:amd64.list", "/.\n/usr/lib/x86_64-linux-gnu/libzq.so.1\n/usr/share/doc/zqlib\n");
  put("zqlib:i386.list", "/.\n/usr/lib/i386-linux-gnu/libzq.so.1\n/usr/share/doc/zqlib\n");
  put("zqlib:i386.postinst", "#!/bin/sh\nldconfig\n");
  put("zqlib-bin.list", "/usr/bin/zq\n");
  put("zqlib-bin.postinst", "#!/bin/sh\n");
  put("zqplain.list", "/usr/bin/zqplain\n");
  put("zqplain:amd64.list", "/stale\n");
  EXPECT_EQ(apt.list_files_from_installed_package("zqlib"),
            (std::vector<std::string>{"/.", "/usr/lib/x86_64-linux-gnu/libzq.so.1", "/usr/share/doc/zqlib",
                                      "/usr/lib/i386-linux-gnu/libzq.so.1"}));
  EXPECT_EQ(apt.list_files_from_installed_package("zqlib:i386")->size(), 3u);
  EXPECT_EQ(apt.list_files_from_installed_package("zqplain"), std::vector<std::string>{"/usr/bin/zqplain"});
  EXPECT_EQ(apt.list_files_from_installed_package("zq"), std::nullopt);
  auto fixture_scripts = apt.get_package_scripts({"zqlib"});
  ASSERT_TRUE(fixture_scripts);
  EXPECT_EQ(fixture_scripts->size(), 1u);
  EXPECT_EQ(fixture_scripts->count("zqlib"), 1u);
}

TEST(AptScriptsAndVerify, RealDatabase) {
  Apt apt;
  auto scripts = apt.get_package_scripts({"bash"});
  ASSERT_TRUE(scripts);
  ASSERT_EQ(scripts->size(), 1u);
  EXPECT_EQ(scripts->begin()->first, "bash");
  EXPECT_EQ(apt.verify_package("no-such-package-zq", std::nullopt), 1);
  EXPECT_EQ(apt.verify_package("bash", std::string("/bin/bash")), 1);
  EXPECT_EQ(apt.remove_packages_nodeps({}), "");
  EXPECT_FALSE(apt.package_file_is_signed_by_zembra("/no/such.deb"));
  EXPECT_THROW(apt.add_repo_keys({"k"}), Zembra::Exception);
  EXPECT_THROW(apt.check_updates_available("r"), Zembra::Exception);
  EXPECT_EQ(apt.verify_package_manager_can_install_packages(nullptr), (std::pair<int, std::string>{1, ""}));
  EXPECT_EQ(apt.package_manager_path(), Zembra::Binaries::Debian::Apt::BIN_PATH);
}

TEST(AptChangelog, MakerEntries) {
  Zembra::Pkgr::ChangelogMap out;
  Apt::_parse_changelog("zembra-base",
                        " zembra-base (1:11.2.4~u1) stable; urgency=low\n"
                        "  * With an epoch\n"
                        " zembra-base (11.2.3~u4) stable; urgency=low\n"
                        "\n"
                        "  * First change\n"
                        "    wrapped here\n"
                        "  - Second change\n"
                        "  .\n"
                        " other (1.0~u1) stable\n"
                        "  * Not ours\n",
                        out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out["zembra-base"]["11.2.3"],
            (std::vector<std::string>{"First change wrapped here", "Second change"}));
  EXPECT_EQ(out["zembra-base"]["1:11.2.4"], std::vector<std::string>{"With an epoch"});
}

TEST(AptVersionHolds, HoldListAndRemoval) {
  Zembra::Test::LockDir dir;
  Apt apt;
  EXPECT_TRUE(apt.get_version_locks({}).empty());
  EXPECT_EQ(apt.remove_version_locks({}), 0);
  ASSERT_EQ(Zembra::SafeRun::Simple::saferunallerrors({"/usr/bin/apt-mark", "hold", "bash"}).has_value(), true);
  EXPECT_EQ(apt.get_version_locks({"coreutils", "bash"}), std::vector<std::string>{"bash"});
  EXPECT_EQ(apt.remove_version_locks({"bash", "-bad"}), 0);  // every name tried
  EXPECT_TRUE(apt.get_version_locks({"bash"}).empty());

  // A package of another architecture: its hold is listed as NAME:ARCH.
  auto [status, out] = Zembra::Test::sh(
      "d=/tmp/zt-foreign; rm -rf $d; mkdir -p $d/DEBIAN\n"
      "printf 'Package: zt-foreign\\nVersion: 1.0\\nArchitecture: i386\\nMulti-Arch: same\\n"
      "Maintainer: t <t@example.com>\\nDescription: test\\n' > $d/DEBIAN/control\n"
      "dpkg-deb -b $d /tmp/zt-foreign.deb >/dev/null\ndpkg --add-architecture i386\n"
      "dpkg -i /tmp/zt-foreign.deb >/dev/null\napt-mark hold zt-foreign:i386 >/dev/null\napt-mark showhold");
  Zembra::Finally gone{[] {
    Zembra::Test::sh("dpkg -P zt-foreign:i386 >/dev/null 2>&1 || true\ndpkg --remove-architecture i386");
  }};
  ASSERT_EQ(status, 0) << out;
  ASSERT_EQ(out, "zt-foreign:i386\n");
  EXPECT_EQ(apt.get_version_locks({"zt-foreign", "zt-foreign:i386", "zt-foreig", "bash"}),
            (std::vector<std::string>{"zt-foreign", "zt-foreign:i386"}));
  EXPECT_EQ(apt.remove_version_locks({"zt-foreign:i386"}), 1);
  EXPECT_TRUE(apt.get_version_locks({"zt-foreign", "zt-foreign:i386"}).empty());
}

TEST(PkgrFacade, OneBackEndForTheProcess) {
  Zembra::Pkgr::_reset_instance();
  EXPECT_EQ(Zembra::Pkgr::name(), "apt");
  Zembra::Pkgr::Base* first = &Zembra::Pkgr::instance();
  EXPECT_EQ(Zembra::Pkgr::get_package_version("bash"), real_version("bash"));
  EXPECT_EQ(&Zembra::Pkgr::instance(), first);
  EXPECT_EQ(Zembra::Pkgr::get_package_version("no-such-package-zq"), std::nullopt);
  EXPECT_THROW(Zembra::Pkgr::what_owns({}), Zembra::Exception);
  EXPECT_THROW(Zembra::Pkgr::what_owns_no_errors({}), Zembra::Exception);
  EXPECT_EQ(Zembra::Pkgr::verify_package_manager_can_install_packages().first, 1);
}

TEST(PkgrFacade, ExternalInstallLock) {
  Zembra::Test::LockDir dir;
  Zembra::Test::KeptLogger log;
  {
    auto hold = Zembra::Pkgr::lock_for_external_install(&log);
    EXPECT_EQ(hold.state(), Zembra::Pkgr::LockHold::State::Held);
    EXPECT_TRUE(dir.locked(Zembra::Binaries::Role::Debian::kLockName));
    EXPECT_NE(std::getenv(Zembra::Binaries::Role::Cmd::kParentMarker), nullptr);
  }
  EXPECT_FALSE(dir.locked(Zembra::Binaries::Role::Debian::kLockName));
  EXPECT_EQ(std::getenv(Zembra::Binaries::Role::Cmd::kParentMarker), nullptr);
  EXPECT_TRUE(Zembra::Pkgr::get_active_locks().empty());
}

TEST(PkgrFacade, ObsoletesFilter) {
  auto kept = Zembra::Pkgr::_filter_obsoletes(
      {"zembra-base-1.0.zq11", "zembra-.zq11", "exim-4.96-1.zq11.x86_64", "exim", "nginx-1.0.zq11", "dovecot-2.3"});
  EXPECT_EQ(kept, (std::vector<std::string>{"zembra-base-1.0.zq11", "exim-4.96-1.zq11.x86_64"}));
}

}  // namespace
