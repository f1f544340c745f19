/*
 * Counts hosted domains as lines of files whose paths come from ConfigFiles. Both public counts
 * test for their file first, so an absent one gives 0, while a failed stat, open or read is thrown
 * to the caller. Nothing is kept between calls: the file is read whole again.
 */
#include "config/load_user_domains_count.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "config/config_files.h"
#include "errors/carp.h"
#include "errors/errno_guard.h"
#include "errors/exception.h"
#include "fileutils/read_fast.h"

namespace Zembra::Config::LoadUserDomains::Count {

namespace {

bool exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  int err = errno;
  // ENOTDIR means that a parent in the path is not a directory, so the file cannot be there
  // either. Other errors, such as EACCES, leave open whether it exists and are thrown.
  if (err == ENOENT || err == ENOTDIR) return false;
  throw Exception::create("IO::StatError", {{"path", path}, {"error", std::to_string(err)}});
}

}  // namespace

const std::string& _userdomains() { return ConfigFiles::USERDOMAINS_FILE; }
const std::string& _trueuserdomains() { return ConfigFiles::TRUEUSERDOMAINS_FILE; }
const std::string& _domainusers() { return ConfigFiles::DOMAINUSERS_FILE; }

long _count_file_lines(const std::string& path) {
  ErrnoGuard guard;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    throw Exception::create_base_raw("Failed to open “" + path + "”: " + errno_text(errno));
  std::string content;
  try {
    LoadFile::ReadFast::read_all_fast(fd, content);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) Carp::warn("Failed to close “" + path + "”: " + errno_text(errno));
  long lines = static_cast<long>(std::count(content.begin(), content.end(), '\n'));
  // The text “a\nb” has one line end but two lines, so an unfinished last line adds one.
  if (!content.empty() && content.back() != '\n') ++lines;
  return lines;
}

long countuserdomains() {
  if (!exists(_userdomains())) return 0;
  return _count_file_lines(_userdomains()) - 1;
}

long counttrueuserdomains() {
  if (!exists(_trueuserdomains())) return 0;
  return _count_file_lines(_trueuserdomains());
}

}  // namespace Zembra::Config::LoadUserDomains::Count
