// The JSON decoders on arbitrary bytes: they answer a value or throw
// Zembra::Exception, and whatever they answer encodes to a text that
// decodes to the same value again (which also holds the unicode pre-pass to
// leave escaped backslashes alone).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "data/json.h"
#include "errors/exception.h"

namespace J = Zembra::JSON;

static void check_round_trip(const Zembra::Data::Value& v) {
  const std::string once = J::Dump(v);
  const std::string again = J::Dump(J::Load(once));
  if (once != again) std::abort();
  if (J::Load(J::pretty_dump(v)) != J::Load(once)) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto no_traces = Zembra::Exception::get_stack_trace_suppressor();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool relaxed : {false, true}) {
    try {
      check_round_trip(J::load_text(text, "fuzz", relaxed));
    } catch (const Zembra::Exception&) {
    }
  }
  (void)J::looks_like_json(text);
  return 0;
}
