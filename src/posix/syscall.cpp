#include "posix/syscall.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "errors/errno_guard.h"
#include "errors/exception.h"

namespace Zembra::Syscall {

namespace {

constexpr long kClose = 3, kFcntl = 72, kGetrlimit = 97, kGetsid = 124, kGettimeofday = 96,
               kInotifyAddWatch = 254, kInotifyInit1 = 294, kInotifyRmWatch = 255, kLchown = 94, kSendfile = 40,
               kSetgroups = 116, kSetresgid = 119, kSetresuid = 117, kSetrlimit = 160, kSetsid = 112, kSplice = 275,
               kUmount2 = 166, kWrite = 1;

#if defined(__x86_64__)
static_assert(kClose == SYS_close && kFcntl == SYS_fcntl && kGetrlimit == SYS_getrlimit && kGetsid == SYS_getsid &&
              kGettimeofday == SYS_gettimeofday && kInotifyAddWatch == SYS_inotify_add_watch &&
              kInotifyInit1 == SYS_inotify_init1 && kInotifyRmWatch == SYS_inotify_rm_watch &&
              kLchown == SYS_lchown && kSendfile == SYS_sendfile && kSetgroups == SYS_setgroups &&
              kSetresgid == SYS_setresgid && kSetresuid == SYS_setresuid && kSetrlimit == SYS_setrlimit &&
              kSetsid == SYS_setsid && kSplice == SYS_splice && kUmount2 == SYS_umount2 && kWrite == SYS_write);
#endif

}  // namespace

std::string Arg::text() const { return pointer_ ? fmt::format("0x{:x}", static_cast<unsigned long>(word_)) : std::to_string(word_); }

const std::map<std::string, long, std::less<>>& NAME_TO_NUMBER() {
  static const std::map<std::string, long, std::less<>> t = {
      {"close", kClose},
      {"fcntl", kFcntl},
      {"getrlimit", kGetrlimit},
      {"getsid", kGetsid},
      {"gettimeofday", kGettimeofday},
      {"inotify_add_watch", kInotifyAddWatch},
      {"inotify_init1", kInotifyInit1},
      {"inotify_rm_watch", kInotifyRmWatch},
      {"lchown", kLchown},
      {"sendfile", kSendfile},
      {"setgroups", kSetgroups},
      {"setresgid", kSetresgid},
      {"setresuid", kSetresuid},
      {"setrlimit", kSetrlimit},
      {"setsid", kSetsid},
      {"splice", kSplice},
      {"umount2", kUmount2},
      {"write", kWrite},
  };
  return t;
}

void _die_unknown_syscall(std::string_view name) {
  std::string n(name);
  throw Exception::create("InvalidParameter", "There is no system call named “[_1]” in the table.", {n},
                          {{"name", n}, {"value", n}});
}

long name_to_number(std::string_view name) {
  auto it = NAME_TO_NUMBER().find(name);
  if (it == NAME_TO_NUMBER().end()) _die_unknown_syscall(name);
  return it->second;
}

long syscall(std::string_view name, std::initializer_list<Arg> args) {
  ErrnoGuard keep_errno;
  long number = name_to_number(name);
  if (args.size() > 6) {
    std::string n = std::to_string(args.size());
    throw Exception::create("InvalidParameter", "A system call takes at most six arguments, not [_1].", {n},
                            {{"value", n}});
  }
  long w[6] = {0, 0, 0, 0, 0, 0};
  size_t i = 0;
  for (const Arg& a : args) w[i++] = a.word();
  errno = 0;
  long r = ::syscall(number, w[0], w[1], w[2], w[3], w[4], w[5]);
  if (r == -1 && errno != 0) {
    int err = errno;
    std::string joined;
    for (const Arg& a : args) {
      if (!joined.empty()) joined += ", ";
      joined += a.text();
    }
    throw Exception::create("SystemCall",
                            {{"name", std::string(name)}, {"error", std::to_string(err)}, {"arguments", joined}});
  }
  return r;
}

}  // namespace Zembra::Syscall
