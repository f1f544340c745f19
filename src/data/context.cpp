/*
 * Checks a calling context that the caller states: each check returns when the context is
 * acceptable, and otherwise passes the word for the required context to one shared routine, which
 * always throws a raw ContextError.
 */
#include "data/context.h"

#include <fmt/format.h>

#include "errors/exception.h"

namespace Zembra::Context {

void _die_context(std::string_view context_word, std::string_view message) {
  std::string text = message.empty()
                         ? fmt::format("The function must be called in {} context.", context_word)
                         : fmt::format("The function must be called in {} context: {}", context_word, message);
  throw Zembra::Exception::create_raw("ContextError", std::move(text));
}

bool must_be_list(CallContext context, std::string_view function, std::string_view message) {
  if (context == CallContext::List) return true;
  // With "f" and " now" the text ends in "list context: f now"; _die_context is noreturn, so no
  // return follows.
  _die_context(kListWord, std::string(function) + std::string(message));
}

bool must_not_be_scalar(CallContext context, std::string_view message) {
  if (context == CallContext::Scalar) _die_context(kNonScalarWord, message);
  return true;
}

void must_not_be_void(CallContext context) {
  if (context == CallContext::Void) _die_context(kNonVoidWord, {});
}

}  // namespace Zembra::Context
