// libFuzzer target: the node-name validator never crashes, and it accepts
// exactly the names that are one usable path component.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "errors/exception.h"
#include "fileutils/filesystem_node_name.h"

namespace V = Zembra::Validate::FilesystemNodeName;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto no_traces = Zembra::Exception::get_stack_trace_suppressor();
  std::string_view name(reinterpret_cast<const char*>(data), size);
  bool expected = !name.empty() && name != "." && name != ".." && name.size() <= V::kMaxLength &&
                  name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
  bool accepted = false;
  try {
    accepted = V::validate_or_die(name) == 1;
  } catch (const Zembra::Exception& e) {
    // Every refusal but the empty one names the value.
    if (!name.empty() && e.get("value") != name) std::abort();
    (void)e.to_string();
  }
  if (accepted != expected) std::abort();
  if (V::is_valid(name) != (expected ? 1 : 0)) std::abort();
  return 0;
}
