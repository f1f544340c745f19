#include "svcbounce/check_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "base/string_func.h"
#include "errors/exception.h"
#include "proc/kill.h"
#include "data/pattern.h"
#include "proc/ps_parser.h"
#include "proc/running.h"
#include "proc/services_command.h"
#include "posix/access_ids.h"
#include "pwcache/pw_cache.h"
#include "proc/pid.h"
#include "servicemanager/pid_file.h"
#include "servicemanager/pid_identity.h"
#include "svcbounce/systemd.h"

namespace Zembra::SvcBounce {

std::string gl_proc_root = "/proc";
FallbackCheck gl_fallback_check_service = default_fallback_check_service;

namespace {

namespace Sd = Systemd;

// The four forms of a status text.
constexpr std::string_view kFormUnitActive = "{} is running as an active unit [{}] OK\n";
constexpr std::string_view kFormUnitMain = "{}: unit {} with main pid {} [{}] OK\n";
constexpr std::string_view kFormProcess = "{}: {} (user {}, pid {}) [{}] OK\n";
constexpr std::string_view kFormOwner = "{}: {} (owner {}, pid {}) [{}] OK\n";
constexpr char kCmdlineSeparator = ' ';

std::string opt(const std::optional<std::string>& v) { return v ? *v : std::string(); }

// The value of a pid text, 0 when it is not a plain decimal.
long pid_value(const std::string& text) {
  if (text.empty() || text.size() > 10) return 0;
  long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::string proc_dir(long pid) { return gl_proc_root + "/" + std::to_string(pid); }

bool is_dir(const std::string& path, struct stat* out = nullptr) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (out) *out = st;
  return true;
}

std::vector<std::string> cmdline_words(const std::string& raw) {
  std::vector<std::string> words;
  size_t start = 0;
  while (start <= raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    words.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  while (!words.empty() && words.back().empty()) words.pop_back();
  return words;
}

// A status text is one line: control characters that a process put into
// its own command line are shown as "?".
std::string one_line(std::string text) {
  for (auto& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return text;
}

using StringFunc::join;

std::string user_name_of(uid_t uid) {
  auto rec = PwCache::getpwuid_noshadow(uid);
  return rec ? rec->name : std::string();
}

std::optional<uid_t> uid_of_user(const std::string& user) {
  if (user.empty()) return std::nullopt;
  // A number beyond the uid range is no account's id, so it matches no
  // process (it must not wrap round to root's).
  if (auto uid = AccessIds::uid_in_digits(user)) return uid;
  auto uid = PwCache::getpwnam_noshadow_uid(user);
  if (!uid) return std::nullopt;
  return AccessIds::uid_in_digits(*uid).value_or(AccessIds::kNoUid);
}

}  // namespace

bool DoomedRules::empty() const {
  bool any_name = std::any_of(names.begin(), names.end(), [](auto& n) { return !n.empty(); });
  return !any_name && (!pattern || pattern->empty());
}

bool _has_proc() { return is_dir(gl_proc_root); }

std::string check_service(const CheckOptions& o) {
  const bool ignore_systemd = o.ignore_systemd.value_or(false);
  const std::string service = opt(o.service);
  std::string pid = opt(o.pid);
  std::optional<std::string> method = o.check_method;
  const bool pid_given = !pid.empty();
  bool systemd_step = false;

  if (!ignore_systemd) {
    if (auto record = Sd::has_service_via_systemd(service)) {
      systemd_step = true;
      std::string main_pid = opt(Sd::get_pid_via_systemd(service, &*record));
      if (!pid_given || pid_value(pid) == pid_value(main_pid)) {
        if (!pid_given) pid = main_pid;
        method = std::string(kMethodSystemd);
        std::string type = Sd::property(*record, "Type");
        bool active = Sd::property(*record, "ActiveState") == Sd::kStateActive;
        if (type == kTypeActiveOnly) {
          if (active) return fmt::format(fmt::runtime(kFormUnitActive), service, *method);
        } else if (pid_value(pid) == 0 && type == kTypeFirstInGroup) {
          if (active) {
            auto pids = Sd::get_pids_via_systemd(service);
            pid = pids.empty() ? "" : pids.front();
          }
        } else if (type == kTypeMainProcess) {
          if (pid_value(Sd::property(*record, "MainPID")) == pid_value(pid) && active &&
              Sd::property(*record, "SubState") == kSubStateRunning) {
            return fmt::format(fmt::runtime(kFormUnitMain), service,
                               Sd::property(*record, "FragmentPath"), pid, *method);
          }
        }
        if (pid_value(pid) == 0) return "";
      }
    }
  }

  if (!systemd_step && !pid_given && o.pidfile && !o.pidfile->empty()) {
    if (::access(o.pidfile->c_str(), R_OK) == 0) {
      // A pid file that vanishes or holds no plausible pid gives no pid.
      auto from_file = ServiceManager::PidFile::read_pid_file(*o.pidfile);
      pid = from_file ? std::to_string(*from_file) : "";
      method = std::string(kMethodPidfile);
      // A live process is the service's only on the evidence that the stop
      // asks for too; otherwise the pid file names no process of the
      // service.
      if (from_file) {
        try {
          Proc::PID process(*from_file);
          ServiceManager::PidIdentity::ServiceMarks marks{.service = service,
                                                          .pid_exe = opt(o.pid_exe),
                                                          .service_binary = opt(o.service_binary),
                                                          .command_line_regex = opt(o.command_line_regex),
                                                          .doomed_rules = o.doomed_rules,
                                                          .processowner = opt(o.user)};
          if (!ServiceManager::PidIdentity::refusal(marks, process, *o.pidfile).empty()) pid.clear();
        } catch (const std::exception&) {
          // No such process: the process step answers.
        }
      }
    }
  }

  const long pid_num = pid_value(pid);
  if (pid_num > 0 && _has_proc()) {
    std::string dir = proc_dir(pid_num);
    struct stat st{};
    if (!is_dir(dir, &st)) return "";
    std::string owner = user_name_of(st.st_uid);
    std::ifstream in(dir + "/cmdline", std::ios::binary);
    if (!in) return "";
    std::string first_line;
    std::getline(in, first_line);
    in.close();
    std::string cmdline = join(cmdline_words(first_line), kCmdlineSeparator);
    if (!is_dir(dir)) return "";
    if (!Services::Command::should_ignore_this_command(cmdline)) {
      method = method ? *method + std::string(kSuffixProc) : std::string(kMethodProc);
      return fmt::format(fmt::runtime(kFormProcess), service, one_line(cmdline), owner, pid_num,
                         *method);
    }
  }

  const std::string user = opt(o.user);
  if (pid_num > 0 && !service.empty() && !user.empty()) {
    // The owner check: the process's command line names the service, it is
    // no ignored command and it runs as the expected user.
    try {
      ProcessCheck::Running check({.pattern = service,
                                   .pid = std::to_string(pid_num),
                                   .user = user,
                                   .use_services_ignore = true});
      check.check_all();
      std::string line = join(check.pid_object().cmdline(), ' ');
      method = method ? *method + std::string(kSuffixOwner) : std::string(kMethodOwner);
      return fmt::format(fmt::runtime(kFormOwner), service, one_line(line), user, pid_num,
                         *method);
    } catch (...) {
      // Any failure of the owner check leaves the question to the fallback.
    }
  }

  return gl_fallback_check_service ? gl_fallback_check_service(o) : std::string();
}

std::string default_fallback_check_service(const CheckOptions& o) {
  if (!o.command_line_regex || o.command_line_regex->empty() || !_has_proc()) return "";
  std::optional<Pattern> pattern;
  try {
    pattern = Pattern::compile(*o.command_line_regex);
  } catch (const Exception&) {
    return "";
  }
  std::optional<uid_t> uid = o.user ? uid_of_user(*o.user) : std::nullopt;
  auto lineage = ServiceManager::PidFile::get_pid_lineage();
  PsParser::Options table;
  table.resolve_uids = true;
  for (const auto& rec : PsParser::fast_parse_ps(table)) {
    if (std::find(lineage.begin(), lineage.end(), rec.pid) != lineage.end()) continue;
    // Kernel threads have no command line of their own.
    if (rec.command.starts_with(PsParser::kNameFrameOpen)) continue;
    if (uid && rec.uid != *uid) continue;
    if (!pattern->search(rec.command) ||
        Services::Command::should_ignore_this_command(rec.command)) {
      continue;
    }
    return fmt::format(fmt::runtime(kFormProcess), opt(o.service), one_line(rec.command),
                       rec.owner_name,
                       rec.pid, kMethodProc);
  }
  return "";
}

namespace {

PsParser::NameSpec doomed_spec(const DoomedRules& rules) {
  PsParser::NameSpec spec;
  if (rules.pattern && !rules.pattern->empty()) {
    spec = PsParser::NameSpec(Pattern::compile(*rules.pattern, true));
  } else {
    std::vector<std::string> names;
    for (const auto& n : rules.names) {
      if (!n.empty()) names.push_back(n);
    }
    spec = PsParser::NameSpec(std::move(names));
  }
  return spec;
}

}  // namespace

int doomedprocess(const DoomedRules& rules, bool verbose, double wait_time,
                  const std::vector<std::string>* allowed_owners) {
  // An empty rule names nothing: never let it reach the killer as "all".
  if (rules.empty()) return 0;
  PsParser::NameSpec spec = doomed_spec(rules);
  PsParser::AllowedOwners owners;
  if (allowed_owners) owners = *allowed_owners;
  auto lineage = ServiceManager::PidFile::get_pid_lineage();
  return Kill::safekill(spec, verbose, wait_time, lineage, owners);
}

std::vector<pid_t> doomed_survivors(const DoomedRules& rules,
                                    const std::vector<std::string>* allowed_owners) {
  std::vector<pid_t> left;
  if (rules.empty()) return left;
  PsParser::AllowedOwners owners;
  if (allowed_owners) owners = *allowed_owners;
  auto lineage = ServiceManager::PidFile::get_pid_lineage();
  for (const auto& m : PsParser::get_processes_by_name(doomed_spec(rules), owners)) {
    if (std::find(lineage.begin(), lineage.end(), m.pid) == lineage.end()) left.push_back(m.pid);
  }
  return left;
}

}  // namespace Zembra::SvcBounce
