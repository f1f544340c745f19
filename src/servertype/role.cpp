/*
 * Defines the fixed list of roles and decides whether a role is on. A Role object pairs the full
 * class name with a pointer into that list; is_enabled first looks in the enabled cache, then asks
 * is_available, then the touch file, and stores the result. Availability has a cache of its own.
 * Both caches are shared by all Role objects of the process and keyed by class name, so a change
 * on disk shows only after the entry is removed.
 */
#include "servertype/role.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>

#include "config/global_cache.h"
#include "errors/exception.h"

namespace Zembra::Server::Type {

namespace {

// The order matters beyond display: the profile table picks roles by position, such as 1 for DNS
// and 10 for MySQL. A role inserted in the middle shifts those picks to other roles, while one
// appended at the end leaves them alone.
std::vector<Role::Definition> make_definitions() {
  // Looks at postgres_role_available when it is called instead of copying it here, so a function
  // assigned later is the one used. An empty function counts as not available.
  auto available_postgres = [] { return postgres_role_available && postgres_role_available(); };
  return {
      {"MailReceive", {"zqpushd", "zqdavd", "zqgreylistd", "dovecot", "imap", "lmtp", "pop"}, {"zqdavd"}, {}, {},
       "Receive Mail", "Receives mail for local domains and serves it over IMAP and POP."},
      {"DNS", {"named", "dnsvexadm", "bind", "dns", "pdns"}, {}, {}, {"pdns"},
       "DNS", "Serves the DNS zones of the server’s domains."},
      {"FTP", {"ftp", "pure-ftpd", "proftpd"}, {}, {}, {}, "FTP", "Lets users transfer files over FTP."},
      {"FileStorage", {}, {}, {}, {}, "File Storage", "Keeps backups and files on this server."},
      {"MailLocal", {"exim", "dovecot"}, {}, {}, {}, "Local Mail", "Delivers mail on this server."},
      {"MailSend", {"exim", "exim_altport"}, {}, {}, {}, "Send Mail", "Sends mail to other servers."},
      {"Reseller", {}, {}, {}, {}, "Resellers", "Lets resellers manage accounts."},
      {"SpamFilter", {"spamd"}, {}, {}, {}, "Spam Filter", "Scores incoming mail for spam."},
      {"Webmail", {}, {}, {"webmail"}, {}, "Webmail", "Offers mail in the browser."},
      {"WebServer", {"httpd", "nginx"}, {}, {}, {}, "Web Server", "Serves the websites of the server’s domains."},
      {"MySQL", {"mysql"}, {}, {}, {}, "MySQL", "Runs the local database server."},
      {"Postgres", {"postgresql"}, {}, {}, {}, "PostgreSQL", "Runs the local PostgreSQL server.",
       available_postgres},
      {"RegularZembra", {}, {}, {}, {}, "Zembra", "Runs the control panel."},
      {"SwiftWeb", {}, {}, {}, {}, "Swift Web", "Serves the panel’s web interface."},
      {"WebDisk", {"zqdavd"}, {"zqdavd"}, {"webdisk"}, {}, "Web Disk", "Serves files over WebDAV."},
      {"VaultBackup", {}, {}, {}, {}, "Vault Backup", "Backs up the server."},
      {"Analytics", {}, {}, {}, {}, "Analytics", "Collects usage statistics."},
      {"CalendarContact", {"zqdavd"}, {"zqdavd"}, {"calendar", "contacts"}, {}, "Calendars and Contacts",
       "Serves calendars and contacts over CalDAV and CardDAV."},
  };
}

std::map<std::string, int>& enabled_cache() {
  static std::map<std::string, int> cache;
  return cache;
}

std::map<std::string, int>& available_cache() {
  static std::map<std::string, int> cache;
  return cache;
}

const Role::Definition* find_definition(std::string_view class_or_short) {
  // Both forms are brought to the full name and compared behind the prefix. For "DNS" the full
  // name has 28 + 3 = 31 characters and the part from position 28 must equal the short name, in
  // the same case.
  std::string full = Role::class_name_for(class_or_short);
  for (const auto& d : role_definitions())
    if (full.size() == Role::kClassPrefix.size() + d.short_name.size() &&
        full.compare(Role::kClassPrefix.size(), std::string::npos, d.short_name) == 0)
      return &d;
  return nullptr;
}

}  // namespace

// A missing cache entry counts as not available, the same as a false one.
std::function<bool()> postgres_role_available = [] {
  auto v = GlobalCache::data(kDatabaseCacheName, "postgresql_available");
  return v && v->truthy();
};

// Role objects hold pointers to elements of this vector, so it must not change once it is built.
const std::vector<Role::Definition>& role_definitions() {
  static const std::vector<Role::Definition> defs = make_definitions();
  return defs;
}

// Only adds the prefix and does not check that the role exists. A name shorter than the prefix is
// fine, since substr from position 0 just returns less.
std::string Role::class_name_for(std::string_view name) {
  if (name.substr(0, kClassPrefix.size()) == kClassPrefix) return std::string(name);
  return std::string(kClassPrefix) + std::string(name);
}

bool Role::exists(std::string_view name) { return find_definition(name) != nullptr; }

// A constructed Role has a definition, which is why the other methods use def_ without testing it.
Role::Role(std::string_view name) : class_name_(class_name_for(name)), def_(find_definition(name)) {
  if (!def_)
    throw Exception::create("ModuleLoadError",
                            {{"module", class_name_}, {"error", "There is no such role."}});
}

int Role::is_available() const {
  auto& cache = available_cache();
  auto it = cache.find(class_name_);
  if (it != cache.end()) return it->second;
  int answer = def_->is_available ? (def_->is_available() ? 1 : 0) : 1;
  // Reached only when the check returned, so one that throws is asked again on the next call.
  cache[class_name_] = answer;
  return answer;
}

// Leaves the enabled flags alone: is_enabled keeps returning a cached answer until EnabledCache
// drops it too.
void Role::_clear_available_cache() { available_cache().clear(); }

int Role::is_enabled() const {
  if (auto cached = EnabledCache::get(class_name_)) return *cached;
  // Availability comes first, so an unavailable role is off without a look at its touch file. An
  // exception from the touch file check leaves before the flag is stored.
  int flag = (is_available() && _is_enabled()) ? 1 : 0;
  return EnabledCache::set(class_name_, flag);
}

void Role::verify_enabled() const {
  if (!is_enabled())
    throw Exception::create("System::RequiredRoleDisabled", {{"role", def_->short_name}});
}

std::string Role::_TOUCHFILE() const { return ROLES_TOUCHFILE_BASE_PATH + "/" + def_->short_name; }

// Returns 1 when the file exists, which means that the role is off; _is_enabled turns the answer
// round.
int Role::check_touchfile() const {
  const std::string path = _TOUCHFILE();
  int saved = errno;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return 1;
  int err = errno;
  // Puts back the caller's errno, so that an ordinary missing file leaves no trace in it.
  errno = saved;
  // ENOTDIR means that part of the path is not a directory, so the file cannot exist either.
  // Another error, such as EACCES, leaves the question open and throws.
  if (err == ENOENT || err == ENOTDIR) return 0;
  throw Exception::create("IO::StatError", {{"path", path}, {"error", std::to_string(err)}});
}

LocaleString Role::_NAME() const { return LocaleString(def_->name_text); }
LocaleString Role::_DESCRIPTION() const { return LocaleString(def_->description_text); }

// An empty optional means not asked yet, which differs from a cached 0 for a role that is off.
std::optional<int> Role::EnabledCache::get(const std::string& class_name) {
  auto it = enabled_cache().find(class_name);
  if (it == enabled_cache().end()) return std::nullopt;
  return it->second;
}

int Role::EnabledCache::set(const std::string& class_name, int flag) {
  if (flag != 0 && flag != 1)
    throw Exception::create("InvalidParameter", "The enabled flag “[_1]” of “[_2]” is neither 1 nor 0.",
                            {std::to_string(flag), class_name});
  enabled_cache()[class_name] = flag;
  return flag;
}

// Returns the flag that was removed, so the caller can tell whether there was one. The next
// is_enabled call then looks at the touch file again.
std::optional<int> Role::EnabledCache::unset(const std::string& class_name) {
  auto it = enabled_cache().find(class_name);
  if (it == enabled_cache().end()) return std::nullopt;
  int flag = it->second;
  enabled_cache().erase(it);
  return flag;
}

void Role::EnabledCache::_unset_all() { enabled_cache().clear(); }

}  // namespace Zembra::Server::Type
