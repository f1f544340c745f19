// Zembra::ForkSync: runs code in a forked child, waits for it, and brings
// the code's return values (or its failure) back as one Sereal record over
// a pipe:
//   success  {_return: [values...]}
//   failure  {_return: [], _exception, _full_exception_text,
//             _structured_exception, _metadata: null}
// A Zembra::Exception travels as its text plus a data map (class, string,
// longmess, metadata, metadata_errno) that the parent rebuilds as a
// Zembra::UntrustedException; a thrown Data::Value array or object travels
// as itself; anything else as its text.  A child that dies before it wrote
// leaves a retrieve error.  SIGCHLD is at its default for the whole call.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "base/value.h"
#include "saferun/child_error_stringifier.h"
#include "saferun/untrusted_exception.h"

namespace Zembra {

class ForkSync : public ChildErrorStringifier {
 public:
  using Value = Data::Value;
  // The code returns its list of values.
  using Code = std::function<Value::Array()>;

  // true: children print nothing when they fail.
  static inline bool quiet = false;

  explicit ForkSync(Code code);
  static ForkSync new_with_parent_callback(std::function<void()> parent, Code code);
  static ForkSync new_quiet(Code code);

  const Value::Array& return_values() const { return _return; }
  // The text of the failure, or the thrown array/object; null when none.
  const Value& exception() const { return _exception; }
  const Value& full_exception_text() const { return _full_exception_text; }
  // The thrown array or object, or the data map of a typed exception as it
  // came; null when none.
  const Value& structured_exception() const { return _structured_exception; }
  // A typed exception of the child, rebuilt.
  const std::optional<UntrustedException>& untrusted_exception() const { return _untrusted; }
  const std::string& retrieve_error() const { return _retrieve_err; }
  pid_t pid() const { return _pid; }
  int had_error() const;

  // Runs the code through ForkSync and gives its values; unset after any
  // failure (retrieve error, missing list, non-zero status).  Sets the last
  // child status.  The scalar form gives the last value.
  static std::optional<Value::Array> do_in_child(Code code);
  static std::optional<Value> do_in_child_scalar(std::function<Value()> code);

  // The failure record of the exception being handled.
  static Value _build_serializable_exception_data(const std::exception_ptr& error);

 private:
  ForkSync() = default;
  void _run(const std::function<void()>* parent, Code& code, bool be_quiet);

  pid_t _pid = -1;
  std::string _retrieve_err;
  Value::Array _return;
  Value _exception;
  Value _full_exception_text;
  Value _structured_exception;
  std::optional<UntrustedException> _untrusted;
};

}  // namespace Zembra
