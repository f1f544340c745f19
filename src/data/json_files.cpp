// The file readers and writers of Zembra::JSON (declared in data/json.h);
// the text codec is in json.cpp, which needs nothing of the file system.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "data/json.h"
#include "data/utf8_strict.h"
#include "errors/carp.h"
#include "errors/exception.h"
#include "fileutils/io_flush.h"
#include "fileutils/read_fast.h"
#include "fileutils/write.h"

namespace Zembra::JSON {

namespace {

// Reads from `fd` until `limit` bytes, end of file or a failing read.
std::string read_limited(int fd, size_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    ssize_t got = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

bool dump_path(const std::string& path, const Value& data, bool pretty, bool canonical, mode_t permissions) {
  const int saved_errno = errno;
  bool ok = true;
  try {
    Zembra::FileUtils::Write::overwrite(path, _encode(data, pretty, canonical), permissions);
  } catch (const Zembra::Exception&) {
    ok = false;
  }
  errno = saved_errno;
  return ok;
}

bool dump_fd(int fd, const Value& data, bool pretty, bool canonical) {
  const int saved_errno = errno;
  bool ok = true;
  try {
    Zembra::IO::Flush::write_all(fd, std::nullopt, _encode(data, pretty, canonical));
  } catch (const Zembra::Exception&) {
    ok = false;
  }
  errno = saved_errno;
  return ok;
}

Value load_path(const std::string& file, size_t, int decode_flag, std::string_view path, bool relaxed) {
  return _LoadFile(-1, &file, 0, decode_flag, path, relaxed);
}


}  // namespace



bool DumpFile(const std::string& p, const Value& d, mode_t m) { return dump_path(p, d, false, false, m); }
bool DumpFilePretty(const std::string& p, const Value& d, mode_t m) { return dump_path(p, d, true, false, m); }
bool DumpFileCanonical(const std::string& p, const Value& d, mode_t m) { return dump_path(p, d, false, true, m); }
bool DumpFilePrettyCanonical(const std::string& p, const Value& d, mode_t m) {
  return dump_path(p, d, true, true, m);
}
bool DumpFile(int fd, const Value& d) { return dump_fd(fd, d, false, false); }
bool DumpFilePretty(int fd, const Value& d) { return dump_fd(fd, d, true, false); }
bool DumpFileCanonical(int fd, const Value& d) { return dump_fd(fd, d, false, true); }
bool DumpFilePrettyCanonical(int fd, const Value& d) { return dump_fd(fd, d, true, true); }

Value _LoadFile(int fd, const std::string* file, size_t limit, int decode_flag, std::string_view path,
                bool relaxed) {
  std::string content;
  std::string name = !path.empty() ? std::string(path) : file ? *file : std::string();
  if (file) {
    const int saved_errno = errno;
    int pfd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC);
    if (pfd < 0) {
      const int err = errno;
      errno = saved_errno;
      auto e = Zembra::Exception::create_base_raw(
          fmt::format("The system failed to open “{}” for reading because of an error: {}", *file, errno_text(err)));
      e.set_longmess(current_stack_trace());
      throw e;
    }
    try {
      Zembra::LoadFile::ReadFast::read_all_fast(pfd, content);
    } catch (...) {
      ::close(pfd);
      errno = saved_errno;
      throw;
    }
    if (::close(pfd) != 0) Zembra::Carp::warn(fmt::format("Failed to close “{}”: {}", *file, errno_text(errno)));
    errno = saved_errno;
    if (content.empty()) {
      auto e = Zembra::Exception::create_base_raw(fmt::format("The file “{}” is empty.", *file));
      e.set_longmess(current_stack_trace());
      throw e;
    }
  } else {
    const int saved_errno = errno;
    if (limit == 0) Zembra::LoadFile::ReadFast::read_all_fast(fd, content);
    else content = read_limited(fd, limit);
    errno = saved_errno;
  }
  if (decode_flag == DECODE_UTF8) Zembra::UTF8::Strict::decode(content);
  return load_text(content, name, relaxed);
}

Value LoadFile(const std::string& f, std::string_view p, int d) { return load_path(f, 0, d, p, false); }
Value LoadFile(int fd, std::string_view p, int d) { return _LoadFile(fd, nullptr, 0, d, p, false); }
Value SafeLoadFile(const std::string& f, std::string_view p, int d) { return load_path(f, 0, d, p, false); }
Value SafeLoadFile(int fd, std::string_view p, int d) { return _LoadFile(fd, nullptr, MAX_LOAD_LENGTH, d, p, false); }
Value LoadFileRelaxed(const std::string& f, std::string_view p, int d) { return load_path(f, 0, d, p, true); }
Value LoadFileRelaxed(int fd, std::string_view p, int d) { return _LoadFile(fd, nullptr, 0, d, p, true); }
Value LoadFileNoSetUTF8(const std::string& f, size_t, std::string_view p) {
  return load_path(f, 0, DECODE_UTF8, p, false);
}
Value LoadFileNoSetUTF8(int fd, size_t limit, std::string_view p) {
  return _LoadFile(fd, nullptr, limit, DECODE_UTF8, p, false);
}

bool looks_like_json_fd(int fd) {
  const int saved_errno = errno;
  std::string buf;
  off_t consumed = 0;
  while (true) {
    char c;
    ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int err = errno;
      if (consumed > 0) ::lseek(fd, -consumed, SEEK_CUR);
      errno = saved_errno;
      throw Zembra::Exception::create_base_raw(
          fmt::format("The system failed to read a file handle because of an error: {}", errno_text(err)));
    }
    if (got == 0) break;
    ++consumed;
    buf += c;
    if (!_is_blank(c)) break;
  }
  if (consumed > 0 && ::lseek(fd, -consumed, SEEK_CUR) < 0) {
    const int err = errno;
    errno = saved_errno;
    throw Zembra::Exception::create_base_raw(
        fmt::format("The system failed to seek back in a file handle because of an error: {}", errno_text(err)));
  }
  errno = saved_errno;
  return looks_like_json(buf);
}

}  // namespace Zembra::JSON
