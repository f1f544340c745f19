/*
 * Keeps a child's account of an exception as plain strings that the getters hand back unchanged,
 * and holds its errno as a number as well.
 */
#include "saferun/untrusted_exception.h"

#include "errors/exception.h"

namespace Zembra {

UntrustedException::UntrustedException(std::string class_name, std::string text,
                                       std::string longmess,
                                       std::map<std::string, std::string> metadata)
    : class_(std::move(class_name)),
      text_(std::move(text)),
      longmess_(std::move(longmess)),
      metadata_(std::move(metadata)) {}

std::string UntrustedException::get(std::string_view name) const {
  auto it = metadata_.find(std::string(name));
  return it == metadata_.end() ? std::string() : it->second;
}

std::string UntrustedException::error_text() const { return errno_ ? errno_text(errno_) : ""; }

// Writes both places: errno_, from which error_text takes its text, and the `error` entry that get
// returns, so the two agree.
void UntrustedException::set_error_number(int err) {
  errno_ = err;
  metadata_["error"] = std::to_string(err);
}

}  // namespace Zembra
