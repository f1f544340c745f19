/*
 * Answers whether a service is on through a chain of rules in which the first that applies
 * decides: flag files, the mail-access protocol list, roles or server type, the panel
 * configuration, the installed test and, last, the disable markers. Names are put in lower case
 * first, and aliases are folded into the main name before the later rules. The functions that
 * create and remove markers work on the same marker lists as the last rule, and a marker is
 * created only where marker_rule_name shows that it would decide the service.
 */
#include "services/enabled.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/string_func.h"
#include "config/global_cache.h"
#include "config/load_zq_conf.h"
#include "errors/carp.h"
#include "errors/exception.h"
#include "fileutils/load_file.h"
#include "servertype/profile_roles.h"
#include "servertype/role.h"
#include "servertype/server_type.h"
#include "services/installed.h"

namespace Zembra::Services::Enabled {

namespace {

// Services this module names.
constexpr const char* kGreyList = "zqgreylistd";
constexpr const char* kKorv = "zqkorvd";
constexpr const char* kImap = "imap";
constexpr const char* kPop = "pop";
constexpr const char* kSpamFilter = "spamd";
constexpr const char* kMailTransfer = "exim";
constexpr const char* kSecondMailSender = "exim_altport";
constexpr const char* kDatabase = "mysql";
constexpr const char* kDatabaseAlias = "mysqld";
constexpr const char* kPostgres = "postgresql";
constexpr const char* kPostgresAlias = "postmaster";
constexpr const char* kWebDisk = "zqdavd";
constexpr const char* kEditionGated = "zqtaskd";
constexpr const char* kAlwaysOn[] = {"zqsrvd", "zqmaintd"};

// Configuration-governed services.
constexpr const char* kMeaningOffWhenSet = "disable";
constexpr const char* kMeaningOnWhenSet = "enable";
// Ties a service to a key of the panel configuration; the meaning says whether a true value under
// that key switches the service off or on.
struct Governed {
  const char* key;
  const char* meaning;
};
const std::map<std::string, Governed>& governed() {
  static const std::map<std::string, Governed> table = {{"mailman", {MAILMAN_OFF_KEY, kMeaningOffWhenSet}}};
  return table;
}

// is_enabled does not ask Installed about these names, so one that gets as far as that step is
// decided by its markers alone.
const std::vector<std::string>& installed_exceptions() {
  static const std::vector<std::string> names = {"ftp",     "zqipv6",  "lmtp",      "named",          "zqsrvd",
                                                 "mail",    "ftpd",    "ipaliases", "logvexd",        "dns",
                                                 "zembra_php_fpm", "zqkorvd", "dnsvexadm", "zqgreylistd", "qvexd"};
  return names;
}

// These lists replace the default pair of markers. The order matters: touch_disable_file creates
// the first path of a list, while the others are only tested and removed. Names that share a list
// share their state, so a marker made for “dns” also switches off “bind” and “pdns”.
const std::map<std::string, std::vector<std::string>>& marker_exceptions() {
  static const std::map<std::string, std::vector<std::string>> table = [] {
    const std::vector<std::string> dns = {first_marker("bind"), first_marker("named"), first_marker("dns")};
    const std::vector<std::string> mail = {first_marker("mail"), first_marker("dovecot")};
    std::map<std::string, std::vector<std::string>> t = {
        {"bind", dns},
        {"pdns", dns},
        {"dns", dns},
        {"httpd", {first_marker("httpd"), first_marker("apache"), second_marker("httpd")}},
        {"imap", {mail[0], mail[1], first_marker("imap")}},
        {"mail", mail},
        {"logvexd", {first_marker("logvexd"), second_marker("logvexd")}},
        {"ftp", {first_marker("ftpd"), first_marker("ftpserver")}},
        {"pop", {first_marker("pop"), first_marker("pop3")}},
        {"mysql", {first_marker("mysql"), second_marker("mysqld")}},
        {"rsyslogd", {first_marker("rsyslogd"), second_marker("rsyslogd")}},
        {"postgresql", {first_marker("postgresql"), second_marker("postgresql")}},
    };
    return t;
  }();
  return table;
}

bool in(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// Only the empty string and “0” are false; a value such as “no” counts as true.
bool truthy(const std::string& v) { return !v.empty() && v != "0"; }

// Any kind of file counts, and links are followed. A path that cannot be examined, for whatever
// reason, counts as absent.
bool flag_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The web-disk service is needed while a role that offers it is on.
bool webdisk_is_needed() {
  namespace Roles = Server::Type::Profile::Roles;
  return Roles::are_roles_enabled(Roles::RoleRule{{"WebDisk", "CalendarContact", "MailReceive"}, "any"});
}

// A configuration that cannot be loaded gives -1, which is_enabled returns as its answer. A
// missing key reads as an empty value, so without “disable_mailman” the mailing-list service is
// on, and with the value “1” it is off. Nothing is returned only when neither meaning applies and
// the value is not “disable”; is_enabled then goes on to its later rules.
std::optional<int> process_service_status_from_zqconf(const Governed& record) {
  auto conf = Config::LoadZqConf::loadzqconf_not_copy();
  if (!conf) return -1;
  auto it = conf->find(record.key);
  const std::string value = it == conf->end() ? std::string() : it->second;
  const std::string meaning = record.meaning ? record.meaning : "";
  if (meaning == kMeaningOffWhenSet) return truthy(value) ? 0 : 1;
  if (meaning == kMeaningOnWhenSet) return truthy(value) ? 1 : 0;
  if (!value.empty() && value == kMeaningOffWhenSet) return 0;
  return std::nullopt;
}

// Whether the database server is on another host: the panel's cached flag.
std::optional<bool> database_is_remote() {
  auto v = GlobalCache::data(Server::Type::kDatabaseCacheName, "remote_mysql");
  if (!v) return std::nullopt;
  return v->truthy();
}

// The name whose markers the last rule of is_enabled tests for `service`,
// or nothing when an earlier rule decides the service whatever its
// markers say.
std::optional<std::string> marker_rule_name(const std::string& service) {
  // These tests mirror the rules of is_enabled that answer without looking at markers, and the two
  // must change together: if a rule were missing here, touch_disable_file could create a marker
  // that nothing tests and still report success. The role and server-type rules need no entry,
  // since they only ever switch a service off and otherwise leave the decision to the markers.
  if (service == kGreyList || service == kKorv || service == kImap || service == kPop) return std::nullopt;
  std::string name = service;
  if (name == kDatabaseAlias) name = kDatabase;
  if (name == kPostgresAlias) name = kPostgres;
  for (const char* always : kAlwaysOn)
    if (name == always) return std::nullopt;
  if (governed().count(name)) return std::nullopt;
  return name;
}

}  // namespace

std::string first_marker(const std::string& name) { return DISABLE_MARKER_DIR + name + FIRST_MARKER_SUFFIX; }
std::string second_marker(const std::string& name) { return DISABLE_MARKER_DIR + name + SECOND_MARKER_SUFFIX; }

std::map<std::string, int> get_dovecot_enabled_protocols() {
  std::string text;
  try {
    // An existing protocol file wins even when it is empty; the server's main configuration is
    // searched only when there is no such file.
    if (flag_file(PROTOCOLS_FILE)) {
      text = LoadFile::load(PROTOCOLS_FILE);
    } else if (auto conf = LoadFile::load_if_exists(DOVECOT_CONF_FILE); conf && !conf->empty()) {
      size_t pos = 0;
      while (pos < conf->size()) {
        size_t nl = conf->find('\n', pos);
        std::string l = conf->substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        // The first line that begins with "protocols:" and has anything
        // after the colon; a bare "protocols:" line is passed over.  The
        // blanks and tabs after the colon are dropped (a line of nothing
        // but them counts, and gives an empty list).
        if (l.rfind("protocols:", 0) == 0 && l.size() > 10) {
          auto start = l.find_first_not_of(" \t", 10);
          text = start == std::string::npos ? std::string() : l.substr(start);
          break;
        }
        if (nl == std::string::npos) break;
        pos = nl + 1;
      }
    }
  } catch (const Exception& e) {
    // A failed read is not fatal: it ends in the default protocols. The warning is left out while
    // ZEMBRA_BASE_INSTALL holds a true value.
    const char* base = std::getenv("ZEMBRA_BASE_INSTALL");
    if (!base || !truthy(base)) Carp::warn(e);
    text.clear();
  }
  // Trailing white space, a final line break included, is not a protocol.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  // Whatever left the text empty, be it no file, an empty file or a failed read, the defaults
  // “imap pop3” apply, so the result always names at least one protocol.
  if (text.empty()) text = kDefaultProtocols;
  std::map<std::string, int> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t sp = text.find(' ', pos);
    std::string word = text.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos);
    // Skipping empty words lets several spaces in a row act as one separator.
    if (!word.empty()) out[word] = 1;
    if (sp == std::string::npos) break;
    pos = sp + 1;
  }
  return out;
}

bool service_has_files(const std::string& service) {
  if (service.empty()) return false;
  const std::string& s = service;
  // A service governed by the configuration has no markers unless its name begins with “imap” or
  // ends in “pop”; “mailman” therefore has none.
  if (governed().count(s)) {
    bool imap_prefix = s.rfind("imap", 0) == 0;
    bool pop_suffix = s.size() >= 3 && s.compare(s.size() - 3, 3, "pop") == 0;
    if (!imap_prefix && !pop_suffix) return false;
  }
  return true;
}

std::vector<std::string> get_files_for_service(const std::string& service) {
  if (service.empty() || !service_has_files(service)) return {};
  // For “mysql” the table gives mysql.disabled and mysqld.blocked; a name without an entry, such
  // as “exim”, gets exim.disabled and exim.blocked.
  auto it = marker_exceptions().find(service);
  if (it != marker_exceptions().end()) return it->second;
  return {first_marker(service), second_marker(service)};
}

// One existing marker is enough for 0. Because stat follows links, a dangling link counts as
// absent; other errors are warned about and the search goes on, so a marker that cannot be tested
// does not switch the service off.
int _check_for_disabled_file(const std::string& service) {
  auto files = get_files_for_service(service);
  if (files.empty()) return -1;
  for (const auto& path : files) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return 0;
    if (errno != ENOENT)
      Carp::warn("The system failed to test the disable marker “" + path + "”: " + errno_text(errno));
  }
  return 1;
}

// The registry knows a service by its name in lower case, whatever case
// the caller typed: the markers and the tables are keyed that way.
int is_enabled(const std::string& typed) {
  if (typed.empty()) return -1;
  std::string name = StringFunc::lower(typed);
  if (name == kGreyList) return flag_file(GREYLIST_ENABLED_FILE) ? 1 : 0;
  if (name == kKorv) return flag_file(KORV_ENABLED_FILE) ? 1 : 0;
  if (name == kImap) return get_dovecot_enabled_protocols().count("imap") ? 1 : 0;
  if (name == kPop) return get_dovecot_enabled_protocols().count("pop3") ? 1 : 0;
  if (name == kSpamFilter) {
    // The spam filter is off whenever the mail transfer service is. An undetermined -1 is not zero
    // and so passes as on.
    if (!is_enabled(std::string(kMailTransfer))) return 0;
  } else if (name == kSecondMailSender) {
    // Decided by the markers alone: this name never reaches the installed test below.
    return _check_for_disabled_file(name) != 0 ? 1 : 0;
  } else if (name == kDatabase || name == kDatabaseAlias) {
    name = kDatabase;
  } else if (name == kPostgresAlias) {
    name = kPostgres;
  } else if (name == kWebDisk) {
    // An unneeded service is off whatever its markers say; a needed one still has to pass the
    // installed test and the marker test.
    if (!webdisk_is_needed()) return 0;
  } else if (name == kEditionGated) {
    if (Server::Type::is_lumbra()) return 0;
  }
  // These come before the marker test, so no marker can switch them off.
  for (const char* always : kAlwaysOn)
    if (name == always) return 1;
  if (auto g = governed().find(name); g != governed().end())
    if (auto answer = process_service_status_from_zqconf(g->second)) return *answer;
  // Must precede the marker test: a service that is not installed has no markers as a rule and
  // would otherwise be reported as on.
  if (!in(installed_exceptions(), name) && !Installed::service_is_installed(name)) return 0;
  if (name == kSpamFilter) return _check_for_disabled_file(name) != 0 ? 1 : 0;
  return _check_for_disabled_file(name);
}

bool are_enabled(const Validate::AnyAllMatcher::Spec& spec) {
  // Comparing with 0 makes an undetermined service count as on.
  return Validate::AnyAllMatcher::match(spec, [](const std::string& s) { return is_enabled(s) != 0; });
}

int is_provided(const std::string& service) {
  int e = is_enabled(service);
  // The prefix covers both “mysql” and “mysqld”. A database that is off on this host is still
  // provided when it runs on another one; a missing cached flag counts as local.
  if (service.rfind(kDatabase, 0) == 0 && e == 0) {
    auto remote = database_is_remote();
    return remote.value_or(false) ? 1 : 0;
  }
  return e;
}

bool are_provided(const Validate::AnyAllMatcher::Spec& spec) {
  return Validate::AnyAllMatcher::match(spec, [](const std::string& s) { return is_provided(s) != 0; });
}

std::optional<int> touch_disable_file(const std::string& typed) {
  if (typed.empty()) return std::nullopt;
  const std::string service = StringFunc::lower(typed);
  // Also true for a service that is off for another reason, such as not being installed; no marker
  // is written then.
  if (is_enabled(service) == 0) return 1;
  // This service is on while its flag file exists, so switching it off means deleting that file; a
  // file that is already gone counts as success.
  if (service == kGreyList) return ::unlink(GREYLIST_ENABLED_FILE.c_str()) == 0 || errno == ENOENT ? 1 : 0;
  if (!service_has_files(service)) return 1;
  auto files = get_files_for_service(service);
  if (files.empty()) return std::nullopt;
  // A marker that does not decide the service would switch nothing off
  // (or, for a shared list, another service): nothing is written.
  auto decider = marker_rule_name(service);
  // An alias shows the effect: “mysqld” has mysqld.disabled as its first marker, but the deciding
  // name is “mysql”, whose list holds mysql.disabled and mysqld.blocked. The path is not among
  // them, so the answer is 0 and no file is made.
  if (!decider || !in(get_files_for_service(*decider), files.front())) return 0;
  // Never blocks on a FIFO planted at the marker's name.
  int fd = ::open(files.front().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0644);
  if (fd < 0) {
    Carp::warn("The system failed to create the disable marker “" + files.front() + "”: " + errno_text(errno));
    return 0;
  }
  ::close(fd);
  return 1;
}

std::optional<int> remove_disable_files(const std::string& typed) {
  if (typed.empty()) return std::nullopt;
  const std::string service = StringFunc::lower(typed);
  if (!service_has_files(service)) return 1;
  auto files = get_files_for_service(service);
  if (files.empty()) return std::nullopt;
  int result = 1;
  // Every marker of the list is tried, not just the one touch_disable_file creates, because any of
  // them alone switches the service off. lstat keeps links from passing as regular files, so links
  // and directories are left in place for the second loop to judge.
  for (const auto& path : files) {
    struct stat lst, st;
    if (::lstat(path.c_str(), &lst) != 0) continue;
    if (S_ISREG(lst.st_mode) && ::stat(path.c_str(), &st) == 0) {
      if (::unlink(path.c_str()) != 0) result = 0;
    }
  }
  // A marker left in place that still switches the service off (a link to
  // an existing file, a directory) makes the answer 0; a dangling link does
  // not switch it off.
  for (const auto& path : files) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) result = 0;
  }
  return result;
}

}  // namespace Zembra::Services::Enabled
