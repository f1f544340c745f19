#include "pwcache/find.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace Zembra::PwCache::Find {

namespace {

void lower(std::string& s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; });
}

// Appends up to `n` bytes read from fd; the count read (0 at the end).
ssize_t read_append(int fd, std::string& buf, size_t n) {
  size_t old = buf.size();
  buf.resize(old + n);
  ssize_t got;
  do {
    got = ::read(fd, buf.data() + old, n);
  } while (got < 0 && errno == EINTR);
  buf.resize(old + (got > 0 ? static_cast<size_t>(got) : 0));
  return got;
}

}  // namespace

std::vector<std::string> split_fields(std::string_view line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t colon = line.find(':', start);
    out.emplace_back(line.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

std::vector<std::string> field_with_value_in_pw_file(int fd, int field_index,
                                                     std::string_view value, bool lowercase) {
  if (value.find_first_of(kForbiddenValueChars) != std::string_view::npos) return {};
  std::string needle = field_index == 0 ? "\n" + std::string(value) + ":" : ":" + std::string(value);
  if (lowercase) lower(needle);

  std::string buffer = "\n";
  std::string text;
  for (;;) {
    ssize_t got = read_append(fd, buffer, PW_CHUNK_SIZE);
    bool at_end = got <= 0;
    if (at_end && buffer.size() <= 1) break;
    if (!at_end) {
      size_t last_nl = buffer.rfind('\n');
      text.assign(buffer, 0, last_nl);
      buffer.erase(0, last_nl);
    } else {
      text = std::move(buffer);
      buffer.clear();
    }
    if (lowercase) lower(text);

    size_t from = 0;
    while ((from = text.find(needle, from)) != std::string::npos) {
      size_t line_start;
      if (field_index == 0) {
        line_start = from + 1;
      } else {
        size_t nl = from == 0 ? std::string::npos : text.rfind('\n', from - 1);
        line_start = nl == std::string::npos ? 0 : nl + 1;
        size_t colons = static_cast<size_t>(
            std::count(text.begin() + static_cast<std::ptrdiff_t>(line_start),
                       text.begin() + static_cast<std::ptrdiff_t>(from) + 1, ':'));
        size_t end = from + needle.size();
        bool ends_field = end == text.size() || text[end] == ':' || text[end] == '\n';
        if (colons != static_cast<size_t>(field_index) || !ends_field) {
          from += needle.size();
          continue;
        }
      }
      size_t line_end = text.find('\n', line_start);
      return split_fields(std::string_view(text).substr(
          line_start, line_end == std::string::npos ? std::string::npos : line_end - line_start));
    }
    if (at_end) break;
  }
  return {};
}

}  // namespace Zembra::PwCache::Find
