// Zembra::Config::LoadUserDomains::Count: how many user domains and true
// user domains the server hosts, counted as lines of their files.
#pragma once

#include <string>

namespace Zembra::Config::LoadUserDomains::Count {

// Lines of the user-domains file minus its one catch-all line; 0 when the
// file does not exist (an existing empty file gives -1).
long countuserdomains();
// Lines of the true-user-domains file; 0 when it does not exist.
long counttrueuserdomains();

// Lines of a file (a last line without its line end counts).  A file that
// cannot be opened raises a plain error naming it and the error.
long _count_file_lines(const std::string& path);
const std::string& _userdomains();
const std::string& _trueuserdomains();
const std::string& _domainusers();

}  // namespace Zembra::Config::LoadUserDomains::Count
