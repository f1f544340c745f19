// Zembra::Slurper: a small file interface over the loader and the safe writer.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "fileutils/write.h"

namespace Zembra::Slurper {

// The content, as Zembra::LoadFile::load gives it.
std::string read(const std::string& path);
// The content split at newlines, without them; empty fields at the end are dropped.
std::vector<std::string> read_lines(const std::string& path);
// The entries of a directory in the directory's order, without "." and "..".
// Raises IO::DirectoryOpenError (path, error) or IO::DirectoryReadError.
std::vector<std::string> read_dir(const std::string& path);
// Zembra::FileUtils::Write::overwrite; answers true.
bool write(const std::string& path, std::string_view content,
           mode_t permissions = FileUtils::Write::kDefaultPermissions);
bool write(const std::string& path, std::string_view content, const FileUtils::Write::Options& options);

}  // namespace Zembra::Slurper
