// Tiny Debian packages built with dpkg-deb for the tests of the Debian
// wrappers and the apt back-end, installed into this root's dpkg database
// by the real dpkg (inside the throwaway root):
//
// - zqt-watch is interested in the trigger zqt-trig, which zqt-module
//   activates: installed with --no-triggers, zqt-watch waits for its
//   trigger to run (triggers-pending, "it") and zqt-module for zqt-watch
//   (triggers-awaited, "iW");
// - zqt-conf (an `all` package) has a configuration file, so that removing it leaves it in
//   state "rc";
// - zqt-lib is Multi-Arch "same", built for amd64 and i386 (its files
//   shared between the two), with a postinst.
//
// Each test installs what it needs and purges it again through a
// DebPackages object.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "pkgr/rpm_root.h"

namespace Zembra::Test {

class DebPackages {
 public:
  static constexpr const char* kDir = "/tmp/zqt-debs";

  DebPackages() { built(); }
  ~DebPackages() { sh(kPurge); }
  DebPackages(const DebPackages&) = delete;
  DebPackages& operator=(const DebPackages&) = delete;

  static std::string deb(const std::string& name) { return std::string(kDir) + "/" + name + ".deb"; }

  // zqt-watch in "it" and zqt-module in "iW".
  static void install_waiting_triggers() {
    run("dpkg -i " + deb("zqt-watch") + " && dpkg -i --no-triggers " + deb("zqt-module"));
  }
  // zqt-conf installed (an `all` package, not Multi-Arch "same").
  static void install_conf() { run("dpkg -i " + deb("zqt-conf")); }
  // zqt-conf in "rc".
  static void install_and_remove_conf() { run("dpkg -i " + deb("zqt-conf") + " && dpkg -r zqt-conf"); }
  // zqt-lib:amd64 and zqt-lib:i386.
  static void install_both_architectures() {
    run("dpkg --add-architecture i386 && dpkg -i " + deb("zqt-lib_amd64") + " " + deb("zqt-lib_i386"));
  }

 private:
  static void run(const std::string& script) {
    auto [status, out] = sh(script + " >/dev/null");
    if (status != 0) throw std::runtime_error("dpkg fixture: " + script + ": " + out);
  }
  static void built() {
    static const bool done = [] {
      run(kBuild);
      return true;
    }();
    (void)done;
  }

  static constexpr const char* kPurge = R"(
dpkg --triggers-only --pending >/dev/null 2>&1 || true
dpkg --purge zqt-module zqt-watch zqt-conf zqt-lib:amd64 zqt-lib:i386 >/dev/null 2>&1 || true
dpkg --remove-architecture i386 >/dev/null 2>&1 || true
)";

  static constexpr const char* kBuild = R"(
mkdir -p /tmp/zqt-debs && cd /tmp/zqt-debs
# deb NAME ARCH [TRIGGERS] [CONFFILE] [MULTIARCH]
deb() {
  d=/tmp/zqt-debs/src-$1-$2; rm -rf $d; mkdir -p $d/DEBIAN $d/usr/share/doc/$1
  printf 'Package: %s\nVersion: 1.0\nArchitecture: %s\nMaintainer: Tests <t@example.com>\nDescription: test package %s\n' \
    $1 $2 $1 > $d/DEBIAN/control
  [ -z "$5" ] || echo "Multi-Arch: $5" >> $d/DEBIAN/control
  echo "test" > $d/usr/share/doc/$1/copyright
  [ -z "$3" ] || printf '%s\n' "$3" > $d/DEBIAN/triggers
  if [ -n "$4" ]; then mkdir -p $d/etc; echo x > $d/etc/$1.conf; echo /etc/$1.conf > $d/DEBIAN/conffiles; fi
  printf '#!/bin/sh\nexit 0\n' > $d/DEBIAN/postinst; chmod 755 $d/DEBIAN/postinst
  out=$1; [ "$2" = all ] || out=$1_$2
  dpkg-deb -b $d /tmp/zqt-debs/$out.deb
}
deb zqt-watch all 'interest zqt-trig'
deb zqt-module all 'activate zqt-trig'
deb zqt-conf all '' yes
deb zqt-lib amd64 '' '' same
deb zqt-lib i386 '' '' same
)";
};

}  // namespace Zembra::Test
