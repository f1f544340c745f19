#include "data/json_fail_ok.h"

#include <cerrno>
#include <exception>

#include "errors/exception.h"

namespace Zembra::JSON::FailOK {

namespace {

template <typename F>
std::optional<Value> quietly(F&& load) {
  const int saved_errno = errno;
  std::optional<Value> out;
  try {
    auto no_traces = Zembra::Exception::get_stack_trace_suppressor();
    out = load();
  } catch (const std::exception&) {
    out.reset();
  }
  errno = saved_errno;
  return out;
}

}  // namespace

bool LoadJSONModule() { return true; }

std::optional<Value> LoadFile(const std::string& file, std::string_view path, int decode_flag) {
  return quietly([&] { return Zembra::JSON::LoadFile(file, path, decode_flag); });
}

std::optional<Value> LoadFile(int fd, std::string_view path, int decode_flag) {
  return quietly([&] { return Zembra::JSON::LoadFile(fd, path, decode_flag); });
}

}  // namespace Zembra::JSON::FailOK
