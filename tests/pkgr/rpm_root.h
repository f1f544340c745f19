// The throwaway root as an RPM-based release, with the real rpm, rpmbuild,
// dnf, createrepo_c and gpg: built once per test binary run, on first use.
//
// - rpm keeps its database in /var/lib/rpm as on the releases (Debian's rpm
//   defaults to ~/.rpmdb), dnf has the releases' main configuration and no
//   Debian-only plugin, /usr/bin/yum is a link to dnf-3 and
//   /usr/bin/repoquery a link to the dnf-utils script, as on the releases
//   where dnf is the package manager.
// - A few tiny noarch packages are built with rpmbuild (versions, a file
//   list, requires and provides, scripts, a changelog) and the baseline set
//   is installed into the root's rpm database; a local repository made with
//   createrepo_c holds newer versions and is the root's one repository.
// - gpg makes two keys: the "maker" whose fingerprint the tests set as the
//   maker's, and another one; files and package copies are signed with each,
//   and rpm's keyring holds both.  Beside them: a copy of the maker's package
//   changed after signing, a package signed by a key that rpm's keyring does
//   not hold, and files and package copies signed by a key revoked since
//   and by a key expired since (rpm's keyring holds both), and files signed
//   by the signing subkey of a key.
//
// reset() puts the rpm database, the version locks and the changed files
// back to the baseline, so the tests pass in any order.
#pragma once

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "support/child_wait.h"

namespace Zembra::Test {

// Runs a shell script, for at most `limit` seconds; its status and
// everything it printed.
inline std::pair<int, std::string> sh(const std::string& script, double limit = kChildWaitLimit) {
  static int n = 0;
  const std::string file = "/tmp/zt-sh-" + std::to_string(::getpid()) + "-" + std::to_string(++n) + ".sh";
  std::ofstream(file, std::ios::trunc) << "set -e\n" << script << "\n";
  ChildOutput ran = run_program({"/bin/sh", file}, "the shell script " + file, limit);
  ::unlink(file.c_str());
  return {ran.wait_status, ran.out};
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  std::string t = s.str();
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
  return t;
}

class RpmRoot {
 public:
  static constexpr const char* kRpms = "/tmp/zt-rpmbuild/RPMS/noarch";
  static constexpr const char* kRepo = "/srv/zt-repo";
  static constexpr const char* kSig = "/tmp/zt-sig";
  // The slow package's pre-install script waits for this file (60 s at most).
  static constexpr const char* kGoFile = "/run/zt-go";
  // The one-time setup (the rpmbuilds, key generations, signatures and the
  // repository) may run beside other test binaries on a loaded machine.
  static constexpr double kSetupLimit = 600;
  // The baseline, installed in this order.
  static constexpr const char* kBaseline[] = {"zt-release-9.3-1", "zt-shell-5.1-1", "zt-beta-0.9.1-1",
                                              "zt-alpha-1.2.3-4.zq11", "zt-old-0.5-1", "zt-meta-1.0-1",
                                              "zt-epoch-2.0-5"};

  static RpmRoot& get() {
    static RpmRoot root;
    return root;
  }

  static std::string rpm_file(const std::string& nvr) { return std::string(kRpms) + "/" + nvr + ".noarch.rpm"; }

  std::string maker_fpr, other_fpr, stranger_fpr, revoked_fpr, expired_fpr, subkey_fpr, subkey_signing_fpr;

  // Back to the baseline: packages, version locks, the changed config file.
  void reset() {
    std::string script = R"(
rm -f /run/zt-go
: > /etc/dnf/plugins/versionlock.list
extra=$(rpm -qa --qf '%{NAME}-%{VERSION}-%{RELEASE}\n' | grep -v -x -F )";
    for (const char* nvr : kBaseline) script += std::string(" -e ") + nvr;
    script += R"( | grep -v '^gpg-pubkey-' || true)
[ -z "$extra" ] || rpm -e --nodeps $extra
)";
    for (const char* nvr : kBaseline)
      script += std::string("rpm -q ") + nvr + " >/dev/null || rpm -U --nodeps --oldpackage " + rpm_file(nvr) +
                "\n";
    script += "printf 'conf\\n' > /etc/zt-alpha/alpha.conf\nprintf 'hello\\n' > /usr/share/zt-alpha/data.txt\n";
    auto [status, out] = sh(script);
    if (status != 0) throw std::runtime_error("rpm root reset failed: " + out);
  }

 private:
  RpmRoot() {
    auto [status, out] = sh(kSetup, kSetupLimit);
    if (status != 0) throw std::runtime_error("rpm root setup failed: " + out);
    maker_fpr = read_text(std::string(kSig) + "/maker.fpr");
    other_fpr = read_text(std::string(kSig) + "/other.fpr");
    stranger_fpr = read_text(std::string(kSig) + "/stranger.fpr");
    revoked_fpr = read_text(std::string(kSig) + "/revoked.fpr");
    expired_fpr = read_text(std::string(kSig) + "/expired.fpr");
    subkey_fpr = read_text(std::string(kSig) + "/subkey.fpr");
    subkey_signing_fpr = read_text(std::string(kSig) + "/subkey-signing.fpr");
    reset();
  }

  static constexpr const char* kSetup = R"SETUP(
mkdir -p /etc/rpm /etc/yum.repos.d /tmp/zt-rpmbuild/RECIPES /srv/zt-repo /tmp/zt-sig
echo '%_dbpath /var/lib/rpm' > /etc/rpm/macros
printf '[main]\ngpgcheck=1\ninstallonly_limit=3\nclean_requirements_on_remove=True\nbest=True\nskip_if_unavailable=False\n' > /etc/dnf/dnf.conf
printf '[main]\nenabled = false\n' > /etc/dnf/plugins/local.conf
printf '[zt]\nname=zt test repository\nbaseurl=file:///srv/zt-repo\ngpgcheck=0\n' > /etc/yum.repos.d/zt.repo
ln -sf dnf-3 /usr/bin/yum
ln -sf /usr/libexec/dnf-utils-3 /usr/bin/repoquery

cd /tmp/zt-rpmbuild/RECIPES
# recipe NAME VERSION RELEASE [HEADER] [INSTALL] [FILES] [MORE]: an rpmbuild recipe
recipe() {
  cat > $1-$2.recipe <<EOF
Name: $1
Version: $2
Release: $3
Summary: Test package $1
License: MIT
URL: https://example.com/$1
BuildArch: noarch
$4
%description
A package of the tests.
%install
$5
%files
$6
$7
EOF
}
recipe zt-release 9.3 1 'Provides: system-release(releasever) = 9
Provides: system-release' 'mkdir -p %{buildroot}/etc; echo zt > %{buildroot}/etc/zt-release' /etc/zt-release
recipe zt-shell 5.1 1 'Provides: /bin/sh'
recipe zt-beta 0.9.1 1 '' 'mkdir -p %{buildroot}/usr/share/zt-beta; echo b > %{buildroot}/usr/share/zt-beta/b.txt' \
  /usr/share/zt-beta/b.txt
recipe zt-beta 1.0 1 '' 'mkdir -p %{buildroot}/usr/share/zt-beta; echo b1 > %{buildroot}/usr/share/zt-beta/b.txt' \
  /usr/share/zt-beta/b.txt
recipe zt-alpha 1.2.3 4.zq11 'Provides: zt-webthing = 2.0
Requires: zt-beta >= 0.9
Obsoletes: zt-old < 1.0' \
'mkdir -p %{buildroot}/usr/share/zt-alpha %{buildroot}/etc/zt-alpha
echo hello > %{buildroot}/usr/share/zt-alpha/data.txt
echo conf > %{buildroot}/etc/zt-alpha/alpha.conf' \
'%dir /usr/share/zt-alpha
/usr/share/zt-alpha/data.txt
%config /etc/zt-alpha/alpha.conf' \
'%post
echo alpha installed
%preun
echo alpha going

%changelog
* Mon Jan 01 2024 Dev One <dev@example.com> - 1.2.3-4
- First change
  continued here
- Second change
* Sun Dec 31 2023 Dev Two <two@example.com> - 1.2.2-1
- Older change'
recipe zt-old 0.5 1
recipe zt-epoch 2.0 5 'Epoch: 1' '' '' '%changelog
* Tue Jan 02 2024 Dev One <dev@example.com> - 1:2.0-5
- Epoch change'
recipe zt-toolset-13 1.0 1
recipe zt-meta 1.0 1
recipe zt-meta 1.1 1
recipe zt-slow 1.0 1 '' '' '' '%pre
i=0; while [ ! -e /run/zt-go ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done'
recipe zembra-pkgr-test 1.0 1 '' \
  'mkdir -p %{buildroot}/usr/local/zembra/install; echo ok > %{buildroot}/usr/local/zembra/install/zembra-pkgr-test.installed' \
  /usr/local/zembra/install/zembra-pkgr-test.installed
for s in *.recipe; do
  rpmbuild --quiet --define '_topdir /tmp/zt-rpmbuild' -bb $s > $s.log 2>&1 || { cat $s.log; exit 1; }
done
cd /tmp/zt-rpmbuild/RPMS/noarch
for f in zt-release-9.3-1 zt-shell-5.1-1 zt-beta-0.9.1-1 zt-beta-1.0-1 zt-alpha-1.2.3-4.zq11 zt-meta-1.1-1 \
    zt-toolset-13-1.0-1; do
  [ -s $f.noarch.rpm ] || { echo "missing $f"; exit 1; }
  cp $f.noarch.rpm /srv/zt-repo/
done
createrepo_c -q /srv/zt-repo

# Keys, signed files and signed package copies.
export GNUPGHOME=/tmp/zt-gnupg
mkdir -m 700 -p $GNUPGHOME
cd /tmp/zt-sig
for who in maker other; do
  gpg -q --batch --passphrase '' --quick-gen-key "Zt $who <$who@example.com>" rsa2048 sign never
  gpg --list-keys --with-colons $who@example.com | awk -F: '/^fpr/ {print $10; exit}' > $who.fpr
  gpg -q --armor --export $who@example.com > $who.asc
  echo "signed by $who" > $who.txt
  gpg -q --batch --pinentry-mode loopback --passphrase '' -u $who@example.com --sign -o $who.txt.gpg $who.txt
  gpg -q --batch --pinentry-mode loopback --passphrase '' -u $who@example.com --detach-sign -o $who.txt.sig $who.txt
  cp /tmp/zt-rpmbuild/RPMS/noarch/zt-meta-1.1-1.noarch.rpm $who.rpm
  rpmsign --addsign --define "_gpg_name $who@example.com" --define '__gpg /usr/bin/gpg' \
    --define '_gpg_sign_cmd_extra_args --batch --pinentry-mode loopback --passphrase ""' $who.rpm < /dev/null > /dev/null
done
echo "signed by nobody" > plain.txt
cp /tmp/zt-rpmbuild/RPMS/noarch/zt-meta-1.1-1.noarch.rpm unsigned.rpm
# The maker's package with its payload changed after signing.
cp maker.rpm tampered.rpm
size=$(stat -c %s tampered.rpm)
printf 'X' | dd of=tampered.rpm bs=1 seek=$((size - 10)) conv=notrunc 2>/dev/null
# A key that rpm's keyring does not hold signs a package too.
gpg -q --batch --passphrase '' --quick-gen-key "Zt stranger <stranger@example.com>" rsa2048 sign never
gpg --list-keys --with-colons stranger@example.com | awk -F: '/^fpr/ {print $10; exit}' > stranger.fpr
gpg -q --armor --export stranger@example.com > stranger.asc
cp /tmp/zt-rpmbuild/RPMS/noarch/zt-meta-1.1-1.noarch.rpm stranger.rpm
rpmsign --addsign --define "_gpg_name stranger@example.com" --define '__gpg /usr/bin/gpg' \
  --define '_gpg_sign_cmd_extra_args --batch --pinentry-mode loopback --passphrase ""' stranger.rpm < /dev/null > /dev/null
# A key revoked after it signed, one that expired after it signed (made and
# used a day in the past), and one that signs with a subkey of its own.
gpg -q --batch --passphrase '' --quick-gen-key "Zt revoked <revoked@example.com>" rsa2048 sign never
gpg --list-keys --with-colons revoked@example.com | awk -F: '/^fpr/ {print $10; exit}' > revoked.fpr
gpg -q --batch --pinentry-mode loopback --passphrase '' -u revoked@example.com --sign -o revoked.txt.gpg plain.txt
cp /tmp/zt-rpmbuild/RPMS/noarch/zt-meta-1.1-1.noarch.rpm revoked.rpm
rpmsign --addsign --define "_gpg_name revoked@example.com" --define '__gpg /usr/bin/gpg' \
  --define '_gpg_sign_cmd_extra_args --batch --pinentry-mode loopback --passphrase ""' revoked.rpm < /dev/null > /dev/null
sed 's/^:-----BEGIN/-----BEGIN/' $GNUPGHOME/openpgp-revocs.d/$(cat revoked.fpr).rev > revoked.rev
gpg -q --batch --import revoked.rev
past=$(date -u -d '2 days ago' +%Y%m%dT%H%M%S)
gpg -q --batch --passphrase '' --faked-system-time $past --quick-gen-key "Zt expired <expired@example.com>" \
  rsa2048 sign 1d 2>/dev/null
gpg --list-keys --with-colons expired@example.com | awk -F: '/^fpr/ {print $10; exit}' > expired.fpr
gpg -q --batch --pinentry-mode loopback --passphrase '' --faked-system-time $past -u expired@example.com \
  --sign -o expired.txt.gpg plain.txt 2>/dev/null
cp /tmp/zt-rpmbuild/RPMS/noarch/zt-meta-1.1-1.noarch.rpm expired.rpm
rpmsign --addsign --define "_gpg_name expired@example.com" --define '__gpg /usr/bin/gpg' \
  --define "_gpg_sign_cmd_extra_args --batch --pinentry-mode loopback --passphrase '' --faked-system-time $past" \
  expired.rpm < /dev/null > /dev/null 2>&1
gpg -q --batch --passphrase '' --quick-gen-key "Zt subkey <subkey@example.com>" rsa2048 cert never
gpg --list-keys --with-colons subkey@example.com | awk -F: '/^fpr/ {print $10; exit}' > subkey.fpr
gpg -q --batch --passphrase '' --quick-add-key $(cat subkey.fpr) rsa2048 sign never
gpg --list-keys --with-colons subkey@example.com | awk -F: '/^fpr/ {n++; if (n == 2) {print $10; exit}}' > subkey-signing.fpr
gpg -q --batch --pinentry-mode loopback --passphrase '' -u subkey@example.com --sign -o subkey.txt.gpg plain.txt
for who in revoked expired subkey; do gpg -q --armor --export $who@example.com > $who.asc; done
gpgconf --kill all
# The checks run gpg as root with its own keyring: it knows every key.
unset GNUPGHOME
gpg -q --batch --import maker.asc other.asc stranger.asc revoked.asc expired.asc subkey.asc 2>/dev/null
gpgconf --kill all
# rpm checks package signatures against its own keyring: the maker's key,
# the other one and the revoked and expired ones (rpm heeds neither state),
# not the stranger's.
rpm --import maker.asc other.asc revoked.asc expired.asc
)SETUP";
};

}  // namespace Zembra::Test
