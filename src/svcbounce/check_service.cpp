#include "svcbounce/check_service.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "svcbounce/pattern.h"
#include "servicemanager/pid_file.h"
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
constexpr double kDefaultKillWait = 15.0;
// The process table read by the owner check, the fallback and the killer.
constexpr std::string_view kProcTable = "/proc";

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

std::string proc_dir(long pid, std::string_view root = kProcTable) {
  return std::string(root) + "/" + std::to_string(pid);
}

bool is_dir(const std::string& path, struct stat* out = nullptr) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (out) *out = st;
  return true;
}

std::string read_small_file(const std::string& path, bool* ok = nullptr) {
  std::ifstream in(path, std::ios::binary);
  if (ok) *ok = static_cast<bool>(in);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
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

std::string join(const std::vector<std::string>& words, char sep) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += sep;
    out += words[i];
  }
  return out;
}

std::string user_name_of(uid_t uid) {
  passwd pw{};
  passwd* res = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) != 0 || !res) return "";
  return pw.pw_name;
}

std::optional<uid_t> uid_of_user(const std::string& user) {
  if (user.empty()) return std::nullopt;
  if (std::all_of(user.begin(), user.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return static_cast<uid_t>(std::stoul(user));
  }
  passwd pw{};
  passwd* res = nullptr;
  std::vector<char> buf(16384);
  if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &res) != 0 || !res) {
    return std::nullopt;
  }
  return pw.pw_uid;
}

// Command lines that never count as the service itself: the start and stop
// commands of services and the command itself.
bool should_ignore_this_command(const std::string& cmdline) {
  static const Pattern start_stop(R"((?:^|/)(?:start|stop)\S+|(?:^|/)svcbounce_\S+)");
  return start_stop.matches(cmdline);
}

// One process of the process table.
struct ProcEntry {
  pid_t pid = 0;
  uid_t uid = 0;
  std::string comm;
  std::vector<std::string> argv;
  unsigned long long start_time = 0;
};

std::optional<ProcEntry> read_proc_entry(pid_t pid) {
  std::string dir = proc_dir(pid);
  struct stat st{};
  if (!is_dir(dir, &st)) return std::nullopt;
  bool ok = false;
  std::string stat_text = read_small_file(dir + "/stat", &ok);
  auto open = stat_text.find('(');
  auto close = stat_text.rfind(')');
  if (!ok || open == std::string::npos || close == std::string::npos || close < open) {
    return std::nullopt;
  }
  ProcEntry e;
  e.pid = pid;
  e.uid = st.st_uid;
  e.comm = stat_text.substr(open + 1, close - open - 1);
  std::istringstream rest(stat_text.substr(close + 2));
  std::string field;
  // Fields after the name start at 3; the start time is field 22.
  for (int i = 3; i <= 22 && (rest >> field); ++i) {
    if (i == 22) e.start_time = std::stoull(field);
  }
  e.argv = cmdline_words(read_small_file(dir + "/cmdline"));
  return e;
}

std::vector<pid_t> all_pids() {
  std::vector<pid_t> pids;
  DIR* d = ::opendir(std::string(kProcTable).c_str());
  if (!d) return pids;
  while (dirent* ent = ::readdir(d)) {
    long v = pid_value(ent->d_name);
    if (v > 0) pids.push_back(static_cast<pid_t>(v));
  }
  ::closedir(d);
  return pids;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string base_name(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool rule_matches(const DoomedRules& rules, const std::optional<Pattern>& pattern,
                  const ProcEntry& e) {
  std::string comm = lower(e.comm);
  std::string prog = e.argv.empty() ? "" : lower(base_name(e.argv[0]));
  for (const auto& n : rules.names) {
    if (n.empty()) continue;
    std::string name = lower(n);
    if (name == comm || name == prog) return true;
  }
  if (pattern) {
    std::string line = join(e.argv, ' ');
    if (!line.empty() && pattern->matches(line)) return true;
  }
  return false;
}

bool same_process_alive(const ProcEntry& e) {
  auto now = read_proc_entry(e.pid);
  if (!now || now->start_time != e.start_time) return false;
  // A zombie child of ours has ended; reap it.
  std::string stat_text = read_small_file(proc_dir(e.pid) + "/stat");
  auto close = stat_text.rfind(')');
  if (close != std::string::npos && close + 2 < stat_text.size() && stat_text[close + 2] == 'Z') {
    ::waitpid(e.pid, nullptr, WNOHANG);
    return false;
  }
  return true;
}

double monotonic_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void sleep_seconds(double s) {
  timespec ts{static_cast<time_t>(s), static_cast<long>((s - static_cast<time_t>(s)) * 1e9)};
  ::nanosleep(&ts, nullptr);
}

// Waits until every process in LEFT has ended or DEADLINE has passed.
void wait_for_end(std::vector<ProcEntry>& left, double started, double deadline) {
  for (;;) {
    left.erase(std::remove_if(left.begin(), left.end(),
                              [](const ProcEntry& e) { return !same_process_alive(e); }),
               left.end());
    double now = monotonic_now();
    if (left.empty() || now >= deadline) return;
    double elapsed = now - started;
    sleep_seconds(elapsed < 0.01 ? 0.0025 : elapsed < 0.5 ? 0.01 : 0.05);
  }
}

int safekill(const DoomedRules& rules, bool verbose, double wait_time,
             const std::vector<pid_t>& immune, const std::vector<std::string>* allowed_owners) {
  if (rules.empty()) return 0;
  std::optional<Pattern> pattern;
  if (rules.pattern && !rules.pattern->empty()) pattern.emplace(*rules.pattern, true);
  if (wait_time <= 0) wait_time = kDefaultKillWait;
  std::set<uid_t> owners;
  if (allowed_owners) {
    for (const auto& o : *allowed_owners) {
      if (auto uid = uid_of_user(o)) owners.insert(*uid);
    }
  }
  bool restrict_owner = allowed_owners != nullptr;
  if (::geteuid() != 0) {
    owners = {::geteuid()};
    restrict_owner = true;
  }
  std::set<pid_t> spare(immune.begin(), immune.end());
  spare.insert(::getpid());

  std::vector<ProcEntry> victims;
  for (pid_t pid : all_pids()) {
    if (spare.count(pid) || pid == 1) continue;
    auto e = read_proc_entry(pid);
    if (!e || (restrict_owner && !owners.count(e->uid))) continue;
    if (rule_matches(rules, pattern, *e)) victims.push_back(*e);
  }
  if (victims.empty()) {
    if (verbose) fmt::print("No matching processes to kill.\n");
    return 0;
  }
  std::vector<ProcEntry> left;
  for (const auto& e : victims) {
    if (!same_process_alive(e)) continue;
    if (verbose) fmt::print("Sending TERM to {} ({}).\n", e.pid, join(e.argv, ' '));
    if (::kill(e.pid, SIGTERM) == 0) left.push_back(e);
  }
  if (left.empty()) return 0;
  double started = monotonic_now();
  wait_for_end(left, started, started + wait_time);
  if (left.empty()) return 1;
  for (const auto& e : left) {
    if (!same_process_alive(e)) continue;
    if (verbose) fmt::print("Sending KILL to {} ({}).\n", e.pid, join(e.argv, ' '));
    ::kill(e.pid, SIGKILL);
  }
  wait_for_end(left, started, started + 2 * wait_time);
  return left.empty() ? 1 : 0;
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
    }
  }

  const long pid_num = pid_value(pid);
  if (pid_num > 0 && _has_proc()) {
    std::string dir = proc_dir(pid_num, gl_proc_root);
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
    if (!should_ignore_this_command(cmdline)) {
      method = method ? *method + std::string(kSuffixProc) : std::string(kMethodProc);
      return fmt::format(fmt::runtime(kFormProcess), service, cmdline, owner, pid_num, *method);
    }
  }

  const std::string user = opt(o.user);
  if (pid_num > 0 && !service.empty() && !user.empty()) {
    // The owner check: the process's command line names the service, it is
    // no ignored command and it runs as the expected user.
    try {
      auto expected = uid_of_user(user);
      auto e = read_proc_entry(static_cast<pid_t>(pid_num));
      if (expected && e && e->uid == *expected) {
        std::string line = join(e->argv, ' ');
        if (lower(line).find(lower(service)) != std::string::npos &&
            !should_ignore_this_command(line)) {
          method = method ? *method + std::string(kSuffixOwner) : std::string(kMethodOwner);
          return fmt::format(fmt::runtime(kFormOwner), service, line, user, pid_num, *method);
        }
      }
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
    pattern.emplace(*o.command_line_regex);
  } catch (const std::invalid_argument&) {
    return "";
  }
  std::optional<uid_t> uid = o.user ? uid_of_user(*o.user) : std::nullopt;
  auto lineage = ServiceManager::PidFile::get_pid_lineage();
  for (pid_t pid : all_pids()) {
    if (std::find(lineage.begin(), lineage.end(), pid) != lineage.end()) continue;
    auto e = read_proc_entry(pid);
    if (!e || e->argv.empty() || (uid && e->uid != *uid)) continue;
    std::string line = join(e->argv, kCmdlineSeparator);
    if (!pattern->matches(line) || should_ignore_this_command(line)) continue;
    return fmt::format(fmt::runtime(kFormProcess), opt(o.service), line, user_name_of(e->uid),
                       pid, kMethodProc);
  }
  return "";
}

int doomedprocess(const DoomedRules& rules, bool verbose, double wait_time,
                  const std::vector<std::string>* allowed_owners) {
  auto lineage = ServiceManager::PidFile::get_pid_lineage();
  return safekill(rules, verbose, wait_time, lineage, allowed_owners);
}

}  // namespace Zembra::SvcBounce
