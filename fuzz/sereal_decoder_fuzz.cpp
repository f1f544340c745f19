// The Sereal decoder on arbitrary bytes: it answers a value or throws
// Zembra::Exception, and whatever it answers encodes to a document that
// decodes and encodes to the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "data/sereal.h"
#include "errors/exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto no_traces = Zembra::Exception::get_stack_trace_suppressor();
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  static const Zembra::Sereal::Decoder strict = Zembra::Sereal::Decoder::create();
  static const Zembra::Sereal::Decoder lax = [] {
    Zembra::Sereal::DecoderOptions o;
    o.refuse_objects = false;
    o.validate_utf8 = false;
    return Zembra::Sereal::Decoder(o);
  }();
  for (const auto* d : {&strict, &lax}) {
    try {
      const std::string once = Zembra::Sereal::encode(d->decode(doc));
      const std::string again = Zembra::Sereal::encode(d->decode(once));
      if (once != again) std::abort();
    } catch (const Zembra::Exception&) {
    }
  }
  return 0;
}
