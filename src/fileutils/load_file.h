// Zembra::LoadFile: a whole file (or a slice of it) in memory, as bytes.
// Missing and unreadable files raise typed exceptions; the `_if_exists`
// readers answer nothing for an absent file (ENOENT or ENOTDIR, and ELOOP
// for the no-follow reader) and raise for every other open error.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Zembra::LoadFile {

inline constexpr int _ENOENT = 2;
inline constexpr int _ENOTDIR = 20;
inline constexpr int _ELOOP = 40;
// The mode named in a file-open failure: files are opened for reading.
inline constexpr std::string_view kReadMode = "<";

// The content from `offset` (0: the start), at most `length` bytes when given.
// Raises IO::FileNotFound for a missing file, IO::FileOpenError,
// IO::FileSeekError or IO::FileReadError otherwise.
std::string load(const std::string& path, off_t offset = 0, std::optional<size_t> length = std::nullopt);
// The content, or nothing when the file is absent.
std::optional<std::string> load_if_exists(const std::string& path, off_t offset = 0,
                                          std::optional<size_t> length = std::nullopt);
// As `load_if_exists`, but a symbolic link as the last component is absent too.
std::optional<std::string> load_nofollow_if_exists(const std::string& path, off_t offset = 0,
                                                   std::optional<size_t> length = std::nullopt);
// The reference-returning forms: in C++ the content moves out, so these are
// the same as the forms above.
inline std::string load_r(const std::string& path, off_t offset = 0, std::optional<size_t> length = std::nullopt) {
  return load(path, offset, length);
}
inline std::optional<std::string> load_r_if_exists(const std::string& path, off_t offset = 0,
                                                   std::optional<size_t> length = std::nullopt) {
  return load_if_exists(path, offset, length);
}

// Legacy readers: never raise; nothing when the file cannot be opened or read.
std::optional<std::string> loadfile(const std::string& path);
inline std::optional<std::string> loadfile_r(const std::string& path) { return loadfile(path); }
inline std::optional<std::string> loadbinfile(const std::string& path) { return loadfile(path); }
// The lines, each with its line end.
std::optional<std::vector<std::string>> loadfileasarrayref(const std::string& path);
// Writes the file's content to `out_fd`; nothing when it cannot be read.
void slurpfile(int out_fd, const std::string& path);

}  // namespace Zembra::LoadFile
