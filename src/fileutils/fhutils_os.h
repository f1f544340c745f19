// Zembra::FHUtils::OS: does a handle have an operating-system descriptor?
#pragma once

#include <cstdio>

namespace Zembra::FHUtils::OS {

// True when the stream has a descriptor (an in-memory stream has none).
bool is_os_filehandle(std::FILE* stream);
// True when `fd` is an open descriptor of this process.
bool is_os_filehandle(int fd);

}  // namespace Zembra::FHUtils::OS
