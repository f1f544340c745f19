/*
 * Thin wrappers that pass reads to the loader and writes to the safe writer, plus a directory
 * listing done directly with readdir.
 */
#include "fileutils/slurper.h"

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/string_func.h"
#include "errors/exception.h"
#include "fileutils/load_file.h"

namespace Zembra::Slurper {

std::string read(const std::string& path) { return LoadFile::load(path); }

std::vector<std::string> read_lines(const std::string& path) {
  // Blank lines inside the text stay, those at the end go: “a\n\nb\n\n” becomes “a”, “”, “b”.
  std::vector<std::string> lines = StringFunc::split_lines(read(path));
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::vector<std::string> read_dir(const std::string& path) {
  int saved = errno;
  // Owns the handle, so it is closed on the normal return and when an exception leaves the loop.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) {
    int err = errno;
    errno = saved;
    throw Exception::create("IO::DirectoryOpenError", {{"path", path}, {"error", std::to_string(err)}});
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    struct dirent* entry = ::readdir(dir.get());
    if (!entry) break;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  int err = errno;
  errno = saved;
  if (err != 0) throw Exception::create("IO::DirectoryReadError", {{"path", path}, {"error", std::to_string(err)}});
  return names;
}

bool write(const std::string& path, std::string_view content, mode_t permissions) {
  // A failure leaves by exception, so true is the only value returned.
  FileUtils::Write::overwrite(path, content, permissions);
  return true;
}

bool write(const std::string& path, std::string_view content, const FileUtils::Write::Options& options) {
  FileUtils::Write::overwrite(path, content, options);
  return true;
}

}  // namespace Zembra::Slurper
