// Zembra::Context: functions that must be used for a list, for one value or
// for their result refuse the wrong use.
//
// C++ has no calling context of its own: the caller states it (one entry
// point per return shape passes its shape), and these checks turn a wrong
// one into a raw ContextError exception.
#pragma once

#include <string>
#include <string_view>

namespace Zembra::Context {

enum class CallContext { List, Scalar, Void };

// The words that name the required context in the message.
inline constexpr std::string_view kListWord = "list";
inline constexpr std::string_view kNonScalarWord = "non-scalar";
inline constexpr std::string_view kNonVoidWord = "non-void";

// True in list context; otherwise throws, naming `function` followed
// directly by `message`.
bool must_be_list(CallContext context, std::string_view function, std::string_view message = {});
// True unless the context is scalar; then throws with `message`.
bool must_not_be_scalar(CallContext context, std::string_view message = {});
// Returns when the result is used; throws in void context.
void must_not_be_void(CallContext context);

[[noreturn]] void _die_context(std::string_view context_word, std::string_view message);

}  // namespace Zembra::Context
