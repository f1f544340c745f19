// Zembra::Config::Httpd::VQ4: is the web server managed by the panel's
// current web-server and PHP packaging?  Asked once per process.
#pragma once

#include <string>

namespace Zembra::Config::Httpd::VQ4 {

// The packaging generation's flag file.
inline std::string _FLAG_FILE = "/etc/zembra/vq4";

// 1 when the flag file exists, else 0 (kept for the process).  A status
// failure other than absence raises IO::StatError.
int is_vq4();
// The same test, not kept.
int _is_vq4();
// Forgets the kept answer.
void reset_cache();

}  // namespace Zembra::Config::Httpd::VQ4
