#include "fileutils/filesystem_node_name.h"

#include <cerrno>
#include <string>

#include "errors/exception.h"

namespace Zembra::Validate::FilesystemNodeName {

namespace {

// The name as it may be shown: a NUL byte as "\0".
std::string shown(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == kNul) out += "\\0";
    else out += c;
  }
  return out;
}

}  // namespace

int validate_or_die(std::string_view name) {
  if (name.empty()) throw Exception::create("Empty");
  const std::string value(name);
  if (name == "." || name == "..") throw Exception::create("Reserved", {{"value", value}});
  if (name.size() > kMaxLength)
    throw Exception::create("TooManyBytes", {{"value", value}, {"maxlength", std::to_string(kMaxLength)}});
  if (name.find(kDirectorySeparator) != std::string_view::npos)
    throw Exception::create("InvalidCharacters",
                            {{"value", value}, {"invalid_characters", std::string(1, kDirectorySeparator)}});
  if (name.find(kNul) != std::string_view::npos)
    throw Exception::create("InvalidCharacters", "“[_1]” contains a NUL byte, which no file name may hold.",
                            {shown(name)}, {{"value", value}, {"invalid_characters", std::string(1, kNul)}});
  return 1;
}

int is_valid(std::string_view name) {
  int saved = errno;
  int answer = 0;
  try {
    answer = validate_or_die(name);
  } catch (const Exception&) {
    answer = 0;
  }
  errno = saved;
  return answer;
}

}  // namespace Zembra::Validate::FilesystemNodeName
