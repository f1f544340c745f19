/*
 * Runs a command through one of three Simple modes and returns its output as text or as lines. The
 * line variants call their text counterpart and pass the result to _split_lines, so both forms run
 * the command in the same way.
 */
#include "saferun/errors.h"

#include "base/string_func.h"
#include "saferun/simple.h"

namespace Zembra::SafeRun::Errors {

std::vector<std::string> _split_lines(const std::optional<std::string>& text) {
  // An unset text and an empty one both end as an empty list, so a caller of the line variants
  // can't tell them apart. Blank lines between other lines stay; only those at the end go.
  if (!text) return {};
  std::vector<std::string> lines = StringFunc::split_lines(*text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::optional<std::string> saferunallerrors(const std::vector<std::string>& c) {
  return Simple::_call_saferun(c, Simple::MERGE_STDERR);
}
std::optional<std::string> saferunnoerror(const std::vector<std::string>& c) {
  return Simple::_call_saferun(c, Simple::NULL_STDERR);
}
std::optional<std::string> saferunonlyerrors(const std::vector<std::string>& c) {
  return Simple::_call_saferun(c, Simple::NULL_STDOUT);
}
std::vector<std::string> saferunallerrors_lines(const std::vector<std::string>& c) {
  return _split_lines(saferunallerrors(c));
}
std::vector<std::string> saferunnoerror_lines(const std::vector<std::string>& c) {
  return _split_lines(saferunnoerror(c));
}
std::vector<std::string> saferunonlyerrors_lines(const std::vector<std::string>& c) {
  return _split_lines(saferunonlyerrors(c));
}

}  // namespace Zembra::SafeRun::Errors
