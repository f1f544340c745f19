/*
 * Reads and sets resource limits by passing a record in the kernel's layout to the system call.
 * Both functions first turn the resource text into a number, and an unknown name throws before any
 * call is made. The soft limit comes before the hard one in both directions.
 */
#include "saferun/sys_rlimit.h"

#include <cstring>

#include "errors/errno_guard.h"
#include "errors/exception.h"
#include "posix/syscall.h"

namespace Zembra::Sys::Rlimit {

namespace {
constexpr const char* kUnknownResource = "Unknown resource limit: ";

// The kernel's limit record: rlim_cur, then rlim_max, native order.
struct Record {
  uint64_t rlim_cur = 0;
  uint64_t rlim_max = 0;
};
// The kernel reads or writes 16 bytes through the pointer, so another size would misplace the
// limits or overrun the record.
static_assert(sizeof(Record) == 16);
}  // namespace

const std::map<std::string, int, std::less<>>& RLIMITS() {
  static const std::map<std::string, int, std::less<>> table = {
      {"CPU", 0},    {"FSIZE", 1},   {"DATA", 2},        {"STACK", 3},     {"CORE", 4},
      {"RSS", 5},    {"NPROC", 6},   {"NOFILE", 7},      {"MEMLOCK", 8},   {"AS", 9},
      {"LOCKS", 10}, {"SIGPENDING", 11}, {"MSGQUEUE", 12}, {"NICE", 13},   {"RTPRIO", 14},
      {"RTTIME", 15}};
  return table;
}

int _rlimit_to_num(std::string_view resource) {
  // One to five digits are taken as the number itself, without a look at the table: "7" and
  // "NOFILE" both give 7. The length bound keeps std::stoi within int, and "123456" is looked up
  // as a name and refused.
  if (!resource.empty() && resource.size() < 6 &&
      resource.find_first_not_of("0123456789") == std::string_view::npos)
    return std::stoi(std::string(resource));
  auto it = RLIMITS().find(resource);
  if (it == RLIMITS().end())
    throw Exception::create_raw("InvalidParameter", kUnknownResource + std::string(resource),
                                {{"value", std::string(resource)}});
  return it->second;
}

std::pair<uint64_t, uint64_t> getrlimit(std::string_view resource) {
  ErrnoGuard keep;
  int num = _rlimit_to_num(resource);
  Record rec;
  Syscall::syscall("getrlimit", {num, static_cast<void*>(&rec)});
  return {rec.rlim_cur, rec.rlim_max};
}

int setrlimit(std::string_view resource, uint64_t soft, uint64_t hard) {
  ErrnoGuard keep;
  int num = _rlimit_to_num(resource);
  Record rec{soft, hard};
  Syscall::syscall("setrlimit", {num, static_cast<const void*>(&rec)});
  return 1;
}

}  // namespace Zembra::Sys::Rlimit
