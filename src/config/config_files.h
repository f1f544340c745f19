// Zembra::ConfigFiles: where the server's configuration lives.  Namespace
// variables so that tests can point elsewhere; the command never takes
// these paths from its environment or arguments.
#pragma once

#include <string>

namespace Zembra::ConfigFiles {

// The main server configuration: one "key=value" a line.
inline std::string zembra_config_file = "/etc/zembra.conf";
// Its JSON cache (an object of key to value); valid only while its
// modification time is the configuration file's plus exactly one second.
inline std::string zembra_config_cache_file = "/etc/zembra.conf.cache";

}  // namespace Zembra::ConfigFiles

namespace Zembra::ConfigFiles {

// The user-domains file ("domain: user" a line, with one "*: nobody" line),
// the true-user-domains file (one line per account's main domain) and the
// domain-users file.
inline std::string USERDOMAINS_FILE = "/etc/zembra/user_domains";
inline std::string TRUEUSERDOMAINS_FILE = "/etc/zembra/main_domains";
inline std::string DOMAINUSERS_FILE = "/etc/zembra/domain_users";

}  // namespace Zembra::ConfigFiles
