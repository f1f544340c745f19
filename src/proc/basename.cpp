#include "proc/basename.h"

namespace Zembra::Proc::Basename {

namespace {
// The characters at which a word is cut.
constexpr std::string_view kWhiteSpace = " \t\n\r\f\v";
}  // namespace

std::string getbasename(std::string_view word) {
  if (word.empty()) return {};
  if (word.find_first_of(kWhiteSpace) != std::string_view::npos) {
    size_t start = word.find_first_not_of(kWhiteSpace);
    if (start == std::string_view::npos) return {};
    word = word.substr(start);
    word = word.substr(0, word.find_first_of(kWhiteSpace));
  }
  if (word.empty() || word[0] != '/') return std::string(word);
  size_t end = word.find_last_not_of('/');
  if (end == std::string_view::npos) return {};
  size_t slash = word.rfind('/', end);
  return std::string(word.substr(slash + 1, end - slash));
}

}  // namespace Zembra::Proc::Basename
