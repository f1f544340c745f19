// OS release files as the distributions ship them, with what detection and
// the OS classes make of each.  The OS tests read them through the library;
// the system tests install each as /etc/os-release of the throwaway root and
// run the command.
#pragma once

namespace Zembra::Test {

// Where the release file lies: /etc/os-release, only /usr/lib/os-release,
// or /usr/lib/os-release beside an /etc/os-release link that points nowhere.
enum class ReleasePlace { Etc, UsrLibOnly, DanglingEtc };

struct ReleaseFixture {
  const char* name;
  const char* text;
  // What detection reads.
  const char* distro;
  const char* major;
  const char* minor;
  const char* build;
  // The instance's class, and the class whose table answers its properties
  // (the newest table of the family for a release without its own).
  const char* class_name;
  const char* values_of;
  // On this machine, which has dpkg's database: the generic class takes apt.
  const char* package_manager_module;
  const char* package_manager;
  ReleasePlace place = ReleasePlace::Etc;
  // The release's own code name, which release_codename answers; nullptr:
  // the table's.
  const char* release_codename = nullptr;
};

inline constexpr const char* kDebian12 =
    "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
    "VERSION=\"12 (bookworm)\"\nVERSION_CODENAME=bookworm\nID=debian\n";

inline constexpr ReleaseFixture kReleaseFixtures[] = {
    // Releases with their own table.
    {"ubuntu22",
     "PRETTY_NAME=\"Ubuntu 22.04.3 LTS\"\nNAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\n"
     "VERSION=\"22.04.3 LTS (Jammy Jellyfish)\"\nVERSION_CODENAME=jammy\nID=ubuntu\nID_LIKE=debian\n",
     "ubuntu", "22", "04", "3", "Zembra::OS::Ubuntu22", "Zembra::OS::Ubuntu22", "Apt", "apt", ReleasePlace::Etc,
     "jammy"},
    // Written on Windows (CRLF line ends), and with single quotes.
    {"ubuntu22-crlf",
     "NAME=\"Ubuntu\"\r\nVERSION_ID=\"22.04\"\r\nVERSION=\"22.04.3 LTS (Jammy Jellyfish)\"\r\nID=ubuntu\r\n",
     "ubuntu", "22", "04", "3", "Zembra::OS::Ubuntu22", "Zembra::OS::Ubuntu22", "Apt", "apt"},
    {"rocky9-single-quotes", "NAME='Rocky Linux'\nVERSION='9.4 (Blue Onyx)'\nID='rocky'\nVERSION_ID='9.4'\n", "rocky",
     "9", "4", "0", "Zembra::OS::Rocky9", "Zembra::OS::Rocky9", "Yum", "dnf"},
    // The file only where os-release(5) lets a system keep it.
    {"debian12-usr-lib", kDebian12, "debian", "12", "0", "0", "Zembra::OS::Debian12", "Zembra::OS::Debian12", "Apt",
     "apt", ReleasePlace::UsrLibOnly},
    {"debian12-dangling", kDebian12, "debian", "12", "0", "0", "Zembra::OS::Debian12", "Zembra::OS::Debian12", "Apt",
     "apt", ReleasePlace::DanglingEtc},
    {"almalinux9",
     "NAME=\"AlmaLinux\"\nVERSION=\"9.4 (Seafoam Ocelot)\"\nID=\"almalinux\"\nID_LIKE=\"rhel centos fedora\"\n"
     "VERSION_ID=\"9.4\"\nPLATFORM_ID=\"platform:el9\"\n",
     "almalinux", "9", "4", "0", "Zembra::OS::Almalinux9", "Zembra::OS::Almalinux9", "Yum", "dnf"},
    {"rocky8", "NAME=\"Rocky Linux\"\nVERSION=\"8.10 (Green Obsidian)\"\nID=\"rocky\"\nVERSION_ID=\"8.10\"\n",
     "rocky", "8", "10", "0", "Zembra::OS::Rocky8", "Zembra::OS::Rocky8", "Yum", "dnf"},
    {"centos7",
     "NAME=\"CentOS Linux\"\nVERSION=\"7 (Core)\"\nID=\"centos\"\nID_LIKE=\"rhel fedora\"\nVERSION_ID=\"7\"\n",
     "centos", "7", "0", "0", "Zembra::OS::Centos7", "Zembra::OS::Centos7", "Yum", "yum"},
    {"rhel9", "NAME=\"Red Hat Enterprise Linux\"\nVERSION=\"9.2 (Plow)\"\nID=\"rhel\"\nVERSION_ID=\"9.2\"\n",
     "rhel", "9", "2", "0", "Zembra::OS::Rhel9", "Zembra::OS::Rhel9", "Yum", "dnf"},

    // Releases newer than every table of their distribution: the family by ID.
    {"debian13",
     "PRETTY_NAME=\"Debian GNU/Linux 13 (trixie)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"13\"\n"
     "VERSION=\"13 (trixie)\"\nVERSION_CODENAME=trixie\nDEBIAN_VERSION_FULL=13.1\nID=debian\n"
     "HOME_URL=\"https://www.debian.org/\"\n",
     "debian", "13", "0", "0", "Zembra::OS::Debian", "Zembra::OS::Debian12", "Apt", "apt", ReleasePlace::Etc,
     "trixie"},
    // No VERSION_ID (testing and sid): the family's newest table.
    {"debian-sid",
     "PRETTY_NAME=\"Debian GNU/Linux trixie/sid\"\nNAME=\"Debian GNU/Linux\"\nVERSION_CODENAME=trixie\nID=debian\n"
     "HOME_URL=\"https://www.debian.org/\"\n",
     "debian", "", "0", "0", "Zembra::OS::Debian", "Zembra::OS::Debian12", "Apt", "apt", ReleasePlace::Etc, "trixie"},
    {"ubuntu2604",
     "PRETTY_NAME=\"Ubuntu 26.04 LTS\"\nNAME=\"Ubuntu\"\nVERSION_ID=\"26.04\"\n"
     "VERSION=\"26.04 LTS (Resolute Raccoon)\"\nVERSION_CODENAME=resolute\nID=ubuntu\nID_LIKE=debian\n",
     "ubuntu", "26", "04", "0", "Zembra::OS::Ubuntu", "Zembra::OS::Ubuntu24", "Apt", "apt", ReleasePlace::Etc,
     "resolute"},
    {"rhel10",
     "NAME=\"Red Hat Enterprise Linux\"\nVERSION=\"10.0 (Coughlan)\"\nID=\"rhel\"\nID_LIKE=\"centos fedora\"\n"
     "VERSION_ID=\"10.0\"\nPLATFORM_ID=\"platform:el10\"\nPRETTY_NAME=\"Red Hat Enterprise Linux 10.0 (Coughlan)\"\n",
     "rhel", "10", "0", "0", "Zembra::OS::Rhel", "Zembra::OS::Rhel9", "Yum", "dnf"},
    {"almalinux10",
     "NAME=\"AlmaLinux\"\nVERSION=\"10.0 (Purple Lion)\"\nID=\"almalinux\"\nID_LIKE=\"rhel centos fedora\"\n"
     "VERSION_ID=\"10.0\"\nPLATFORM_ID=\"platform:el10\"\nPRETTY_NAME=\"AlmaLinux 10.0 (Purple Lion)\"\n",
     "almalinux", "10", "0", "0", "Zembra::OS::Almalinux", "Zembra::OS::Almalinux9", "Yum", "dnf"},
    {"rocky10",
     "NAME=\"Rocky Linux\"\nVERSION=\"10.0 (Red Quartz)\"\nID=\"rocky\"\nID_LIKE=\"rhel centos fedora\"\n"
     "VERSION_ID=\"10.0\"\nPLATFORM_ID=\"platform:el10\"\nPRETTY_NAME=\"Rocky Linux 10.0 (Red Quartz)\"\n",
     "rocky", "10", "0", "0", "Zembra::OS::Rocky", "Zembra::OS::Rocky9", "Yum", "dnf"},

    // Releases older than every table of their distribution: the nearest
    // table at or below their major, else the oldest.
    {"debian11",
     "PRETTY_NAME=\"Debian GNU/Linux 11 (bullseye)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"11\"\n"
     "VERSION=\"11 (bullseye)\"\nVERSION_CODENAME=bullseye\nID=debian\n",
     "debian", "11", "0", "0", "Zembra::OS::Debian", "Zembra::OS::Debian12", "Apt", "apt", ReleasePlace::Etc,
     "bullseye"},
    {"rhel7",
     "NAME=\"Red Hat Enterprise Linux Server\"\nVERSION=\"7.9 (Maipo)\"\nID=\"rhel\"\nID_LIKE=\"fedora\"\n"
     "VERSION_ID=\"7.9\"\n",
     "rhel", "7", "9", "0", "Zembra::OS::Rhel", "Zembra::OS::Centos7", "Yum", "yum"},
    {"cloudlinux7",
     "NAME=\"CloudLinux\"\nVERSION=\"7.9 (Boris Yegorov)\"\nID=\"cloudlinux\"\nID_LIKE=\"rhel fedora centos\"\n"
     "VERSION_ID=\"7.9\"\n",
     "cloudlinux", "7", "9", "0", "Zembra::OS::Rhel", "Zembra::OS::Centos7", "Yum", "yum"},

    // Distributions without a family of their own: the first family that
    // ID_LIKE names.
    {"centos-stream9",
     "NAME=\"CentOS Stream\"\nVERSION=\"9\"\nID=\"centos\"\nID_LIKE=\"rhel fedora\"\nVERSION_ID=\"9\"\n",
     "centos", "9", "0", "0", "Zembra::OS::Rhel", "Zembra::OS::Rhel9", "Yum", "dnf"},
    {"linuxmint22",
     "NAME=\"Linux Mint\"\nVERSION=\"22.1 (Xia)\"\nID=linuxmint\nID_LIKE=\"ubuntu debian\"\n"
     "VERSION_ID=\"22.1\"\nVERSION_CODENAME=xia\n",
     "linuxmint", "22", "1", "0", "Zembra::OS::Ubuntu", "Zembra::OS::Ubuntu24", "Apt", "apt", ReleasePlace::Etc,
     "xia"},

    // No family knows them: the generic class.
    {"oracle9",
     "NAME=\"Oracle Linux Server\"\nVERSION=\"9.4\"\nID=\"ol\"\nID_LIKE=\"fedora\"\nVERSION_ID=\"9.4\"\n",
     "ol", "9", "4", "0", "Zembra::OS::Linux", "Zembra::OS::Linux", "Apt", ""},
    {"arch", "NAME=\"Arch Linux\"\nID=arch\nVERSION_ID=20240101.0.1\n", "arch", "20240101", "0", "1",
     "Zembra::OS::Linux", "Zembra::OS::Linux", "Apt", ""},
    {"arch-rolling",
     "NAME=\"Arch Linux\"\nPRETTY_NAME=\"Arch Linux\"\nID=arch\nBUILD_ID=rolling\nANSI_COLOR=\"38;2;23;147;209\"\n"
     "HOME_URL=\"https://archlinux.org/\"\nLOGO=archlinux-logo\n",
     "arch", "", "0", "0", "Zembra::OS::Linux", "Zembra::OS::Linux", "Apt", ""},
};

}  // namespace Zembra::Test
