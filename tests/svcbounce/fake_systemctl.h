// A small systemctl of our own for the tests that need answers real systemd
// cannot be made to give (odd listings, deaths by signal).  It logs every
// call ("LANG=.. TZ=.. ARGS") to DIR/log and answers from files in DIR:
//   show.out     listing of "show -p ... -p ... -- UNIT" (all properties)
//   mainpid.out  listing of "show -p MainPID -- UNIT"
//   status.out   the status report
//   WORD.rc      exit code of subcommand WORD (default 0)
//   WORD.sig     the signal it kills itself with instead
//   WORD.after   moved over show.out when WORD runs (the unit changes)
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "svcbounce/systemd.h"

namespace Zembra::Test {

class FakeSystemctl {
 public:
  FakeSystemctl() {
    char tmpl[] = "/tmp/fake-systemctl.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    write("systemctl", R"SH(#!/bin/sh
dir=$(dirname "$0")
echo "LANG=${LANG-unset} TZ=${TZ-unset} $*" >>"$dir/log"
sub=$1
if [ "$1" = show ] && [ "$#" -eq 5 ] && [ "$3" = MainPID ]; then sub=mainpid; fi
[ -f "$dir/$sub.after" ] && mv "$dir/$sub.after" "$dir/show.out"
[ -f "$dir/$sub.out" ] && cat "$dir/$sub.out"
[ -f "$dir/$sub.sig" ] && kill -"$(cat "$dir/$sub.sig")" $$
exit "$(cat "$dir/$sub.rc" 2>/dev/null || echo 0)"
)SH");
    ::chmod((dir_ + "/systemctl").c_str(), 0755);
    saved_ = Zembra::SvcBounce::Systemd::gl_systemctl_binary;
    Zembra::SvcBounce::Systemd::gl_systemctl_binary = dir_ + "/systemctl";
  }
  ~FakeSystemctl() {
    Zembra::SvcBounce::Systemd::gl_systemctl_binary = saved_;
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)std::system(cmd.c_str());
  }
  void write(const std::string& name, const std::string& content) const {
    std::ofstream(dir_ + "/" + name) << content;
  }
  // A listing of properties for show.out, "KEY=VALUE" per entry.
  void show(const std::string& listing) const { write("show.out", listing); }
  std::string log() const {
    std::ifstream in(dir_ + "/log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void clear_log() const { ::unlink((dir_ + "/log").c_str()); }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::string saved_;
};

}  // namespace Zembra::Test
