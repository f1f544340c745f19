/*
 * Reads files into strings through one shared path: open under a policy for absent files, seek if
 * asked, read, close. The strict, if-exists and no-follow loaders differ just in that policy. The
 * legacy readers sit on top of the if-exists loader and turn its exceptions into an empty answer,
 * and the line splitter and the copier to a descriptor work on what they return.
 */
#include "fileutils/load_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "posix/autodie.h"
#include "errors/errno_guard.h"
#include "errors/exception.h"
#include "fileutils/fd.h"
#include "fileutils/read_fast.h"
#include "logging/debug.h"

namespace Zembra::LoadFile {

namespace {

using FileUtils::Fd;
using ReadFast::kChunkSize;

// Strict raises for an absent file, the other two answer with an empty descriptor; NoFollow also
// counts a final symbolic link as absent.
enum class Opener { Strict, IfExists, NoFollow };

Fd open_for(Opener opener, const std::string& path) {
  ErrnoGuard keep;
  int flags = O_RDONLY | O_CLOEXEC | (opener == Opener::NoFollow ? O_NOFOLLOW : 0);
  Fd fd;
  do {
    fd.reset(::open(path.c_str(), flags));
  } while (!fd && errno == EINTR);
  if (fd) return fd;
  int err = errno;
  // With O_NOFOLLOW a symbolic link as last component makes open fail with ELOOP. For the other
  // openers ELOOP stays a real open error.
  if (err == _ENOENT || err == _ENOTDIR || (opener == Opener::NoFollow && err == _ELOOP)) {
    // Both causes are reported to the caller as ENOENT, so ENOTDIR does not show in the exception.
    if (opener == Opener::Strict)
      throw Exception::create("IO::FileNotFound", {{"path", path}, {"error", std::to_string(_ENOENT)}});
    return fd;
  }
  throw Exception::create("IO::FileOpenError",
                          {{"path", path}, {"error", std::to_string(err)}, {"mode", std::string(kReadMode)}});
}

// Small files are done after one chunk and one read that finds the end. A regular file of
// 1,000,000 bytes gives 262,144 first, then the size from fstat lets one larger read ask for the
// other 737,856.
void read_content(int fd, std::string& content, std::optional<size_t> length) {
  if (!length) {
    ReadFast::read_fast(fd, content, kChunkSize);
    struct stat st {};
    if (content.size() == kChunkSize && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
      ReadFast::read_fast(fd, content, static_cast<size_t>(st.st_size), content.size());
    // Still needed after the sized read: that read may come back short, the file may have grown,
    // and pipes or files that report size 0 skip it.
    ReadFast::read_all_fast(fd, content);
    return;
  }
  // A single read may return less than asked, so it repeats until `length` bytes are there or the
  // file ends. A length of 0 reads nothing.
  while (content.size() < *length) {
    if (ReadFast::read_fast(fd, content, *length - content.size(), content.size()) == 0) break;
  }
}

std::optional<std::string> load_with(Opener opener, const std::string& path, off_t offset,
                                     std::optional<size_t> length) {
  Fd fd = open_for(opener, path);
  if (!fd) return std::nullopt;
  ErrnoGuard keep;
  // No seek for offset 0, so a pipe or another input that cannot seek is still readable from its
  // start.
  if (offset != 0 && ::lseek(fd.get(), offset, SEEK_SET) < 0)
    throw Exception::create("IO::FileSeekError", {{"path", path},
                                                  {"position", std::to_string(offset)},
                                                  {"whence", "0"},
                                                  {"error", std::to_string(errno)}});
  std::string content;
  try {
    read_content(fd.get(), content, length);
  } catch (const Exception& e) {
    // The read primitives know just the descriptor; a read error is raised again here with the
    // path added, other exceptions pass unchanged.
    if (!e.isa("Zembra::Exception::IO::ReadError")) throw;
    throw Exception::create("IO::FileReadError", {{"path", path}, {"error", e.get("error")}});
  }
  // The content is already complete, so a failed close is logged and does not cost the caller the
  // data.
  if (int err = fd.close())
    Debug::log_warn("Closing “" + path + "” after reading failed: " + errno_text(err));
  return content;
}

}  // namespace

std::string load(const std::string& path, off_t offset, std::optional<size_t> length) {
  // The dereference holds because the strict opener throws where the others would give nothing.
  return *load_with(Opener::Strict, path, offset, length);
}

std::optional<std::string> load_if_exists(const std::string& path, off_t offset, std::optional<size_t> length) {
  return load_with(Opener::IfExists, path, offset, length);
}

std::optional<std::string> load_nofollow_if_exists(const std::string& path, off_t offset,
                                                   std::optional<size_t> length) {
  return load_with(Opener::NoFollow, path, offset, length);
}

std::optional<std::string> loadfile(const std::string& path) {
  try {
    return load_if_exists(path);
  } catch (const Exception&) {
    return std::nullopt;
  }
}

std::optional<std::vector<std::string>> loadfileasarrayref(const std::string& path) {
  auto content = loadfile(path);
  if (!content) return std::nullopt;
  std::vector<std::string> lines;
  size_t start = 0;
  // “a\nb” gives “a\n” and “b”: a last line without a newline is kept as it is. An empty file
  // gives an empty list, which differs from the empty answer for an unreadable one.
  while (start < content->size()) {
    size_t nl = content->find('\n', start);
    size_t end = nl == std::string::npos ? content->size() : nl + 1;
    lines.emplace_back(content->substr(start, end - start));
    start = end;
  }
  return lines;
}

void slurpfile(int out_fd, const std::string& path) {
  auto content = loadfile(path);
  if (!content) return;
  try {
    ErrnoGuard keep;
    size_t done = 0;
    // A write may take part of the data, so it goes on from `done`. An exception from a write ends
    // the loop quietly, with the earlier part already sent.
    while (done < content->size()) {
      size_t n = Autodie::syswrite_sigguard(out_fd, content->data() + done, content->size() - done);
      if (n == 0) break;
      done += n;
    }
  } catch (const Exception&) {
  }
}

}  // namespace Zembra::LoadFile
