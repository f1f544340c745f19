// Zembra::Syscall: Linux system calls by name, for the calls that no
// library routine serves.  One fixed table maps the 18 names that the
// system uses to their x86-64 numbers; no other name is accepted.
//
//   char buf[16];
//   Zembra::Syscall::syscall("getrlimit", {RLIMIT_NOFILE, buf});
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>

namespace Zembra::Syscall {

// One machine-word argument: an integer as its value, a buffer or pointer
// as its address (the kernel may fill a buffer that the caller sized).
class Arg {
 public:
  template <typename T>
    requires std::is_integral_v<T> || std::is_enum_v<T>
  Arg(T v) : word_(static_cast<long>(v)), pointer_(false) {}
  Arg(void* p) : word_(reinterpret_cast<long>(p)), pointer_(true) {}
  Arg(const void* p) : word_(reinterpret_cast<long>(p)), pointer_(true) {}
  Arg(char* p) : Arg(static_cast<void*>(p)) {}
  Arg(const char* p) : Arg(static_cast<const void*>(p)) {}
  Arg(std::nullptr_t) : word_(0), pointer_(true) {}

  long word() const { return word_; }
  // The argument as the failure message shows it.
  std::string text() const;

 private:
  long word_;
  bool pointer_;
};

// The table: name -> x86-64 system-call number.
const std::map<std::string, long, std::less<>>& NAME_TO_NUMBER();

// The number of `name`; a name missing from the table raises
// InvalidParameter naming it.
long name_to_number(std::string_view name);

// Makes system call `name` with at most six word arguments and returns the
// kernel's result.  errno is left as it was.  A result of -1 with errno set
// raises SystemCall with the parameters name, error and arguments (the
// arguments as text, joined by ", "); -1 with errno 0 is returned.  More
// than six arguments raise InvalidParameter.
long syscall(std::string_view name, std::initializer_list<Arg> args = {});

// Raises the missing-name failure.
[[noreturn]] void _die_unknown_syscall(std::string_view name);

}  // namespace Zembra::Syscall
