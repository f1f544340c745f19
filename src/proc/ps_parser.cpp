#include "proc/ps_parser.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <unordered_set>

#include "errors/exception.h"
#include "proc/basename.h"
#include "proc/bin.h"
#include "proc/proc_fs.h"
#include "proc/sys_info.h"
#include "pwcache/pw_cache.h"

namespace Zembra::PsParser {

const std::vector<std::string> KNOWN_INTERPRETERS = {
    "sh",   "bash", "dash",           "ksh",          "zsh",  "python[0-9.]*",
    "perl", "php",  "php-cgi[0-9.]*", "ruby[0-9.]*", "node", "java",
};

namespace {

namespace ProcFs = Proc::ProcFs;

constexpr const char* kWhiteSpace = " \t\n\r\f\v";

constexpr const char* kErrSkipStatKernel = "skip_stat cannot be combined with exclude_kernel";
constexpr const char* kErrSkipStatCpu = "skip_stat cannot be combined with cpu_stats";
constexpr const char* kErrSkipStatElapsed = "skip_stat cannot be combined with elapsed_stats";
constexpr const char* kErrSkipStatCmdline = "skip_stat requires skip_cmdline";

bool proc_usable() {
  return READ_PROC && ::access((PROC_PATH + kProcProbeFile).c_str(), R_OK) == 0;
}

struct DirCloser {
  void operator()(DIR* d) const {
    if (d) ::closedir(d);
  }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

DirPtr open_proc_dir() {
  if (!proc_usable()) return nullptr;
  return DirPtr(::opendir(PROC_PATH.c_str()));
}

pid_t to_pid(const char* name) { return static_cast<pid_t>(std::strtol(name, nullptr, 10)); }

std::string owner_name_of(uid_t uid, bool resolve) {
  if (uid == 0) return kSuperuserName;
  if (!resolve) return std::to_string(uid);
  auto name = PwCache::getpwuid_noshadow_name(std::to_string(uid));
  return name ? *name : std::string();
}

// Splits on runs of white space and NUL bytes.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  auto sep = [](char c) { return c == '\0' || std::string_view(kWhiteSpace).find(c) != std::string_view::npos; };
  while (i < text.size()) {
    while (i < text.size() && sep(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !sep(text[i])) ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

// The allowed owners as a set of uids (an account without a uid adds
// nothing, so it matches no process); nothing means every owner.
std::optional<std::set<uid_t>> owner_set(const AllowedOwners& allowed) {
  std::vector<std::string> owners;
  if (::geteuid() != 0) {
    owners = {std::to_string(::geteuid())};
  } else if (allowed && !allowed->empty()) {
    owners = *allowed;
  } else {
    return std::nullopt;
  }
  std::set<uid_t> uids;
  for (const auto& o : owners) {
    if (ProcFs::is_pid_name(o)) {
      uids.insert(static_cast<uid_t>(std::strtoul(o.c_str(), nullptr, 10)));
    } else if (auto uid = PwCache::getpwnam_noshadow_uid(o)) {
      if (ProcFs::is_pid_name(*uid)) uids.insert(static_cast<uid_t>(std::strtoul(uid->c_str(), nullptr, 10)));
    }
  }
  return uids;
}

// The name pattern, or nothing when it can match no program (undefined, or
// a pattern that matches the empty text).
std::optional<Pattern> usable_pattern(const NameSpec& spec) {
  if (!spec.defined()) return std::nullopt;
  Pattern re = spec.pattern();
  if (re.search("")) return std::nullopt;
  return re;
}

// One process of the fast path: exe link, owner, command line.
bool fast_match_at(int dfd, const char* name, const Pattern& re, const NameSpec& spec,
                   const std::optional<std::set<uid_t>>& owners) {
  std::string path = std::string(name) + "/exe";
  auto exe = ProcFs::read_link_at(dfd, path.c_str());
  if (!exe) return false;
  struct stat st {};
  if (::fstatat(dfd, name, &st, 0) != 0) return false;
  if (owners && !owners->count(st.st_uid)) return false;
  std::string cmdline;
  path = std::string(name) + "/cmdline";
  ProcFs::read_file_at(dfd, path.c_str(), cmdline, true);
  std::vector<std::string> words = split_words(cmdline);
  if (words.empty()) return false;
  std::string program = Proc::Basename::getbasename(words[0]);
  if (program.empty()) return false;
  std::vector<std::string> args;
  args.reserve(words.size() - 1);
  for (size_t i = 1; i < words.size(); ++i) args.push_back(Proc::Basename::getbasename(words[i]));
  std::string exe_base = exe->substr(exe->rfind('/') + 1);
  return _proc_matches_regex(re, std::move(program), std::move(args), spec, exe_base);
}

}  // namespace

// ---------------------------------------------------------------- NameSpec

Pattern NameSpec::pattern() const {
  if (auto p = std::get_if<Pattern>(&v_)) return *p;
  std::string alternatives;
  if (auto s = single()) {
    alternatives = Pattern::quote(*s);
  } else if (auto l = list()) {
    for (size_t i = 0; i < l->size(); ++i) {
      if (i) alternatives += '|';
      alternatives += Pattern::quote((*l)[i]);
    }
  }
  return Pattern::compile("\\A(?:" + alternatives + ")\\z", true);
}

std::string NameSpec::display() const {
  if (auto s = single()) return *s;
  if (auto l = list()) {
    std::string out;
    for (size_t i = 0; i < l->size(); ++i) {
      if (i) out += ", ";
      out += (*l)[i];
    }
    return out;
  }
  if (auto p = std::get_if<Pattern>(&v_)) return p->source();
  return {};
}

// ---------------------------------------------------------------- table read

std::vector<ProcessRecord> fast_parse_ps(const Options& o) {
  DirPtr dir = open_proc_dir();
  if (!dir) return parse_ps(o);
  if (o.skip_stat) {
    if (o.exclude_kernel) throw Exception::create_base_raw(kErrSkipStatKernel);
    if (o.cpu_stats) throw Exception::create_base_raw(kErrSkipStatCpu);
    if (o.elapsed_stats) throw Exception::create_base_raw(kErrSkipStatElapsed);
    if (!o.skip_cmdline) throw Exception::create_base_raw(kErrSkipStatCmdline);
  }
  std::optional<SysInfo> calc;
  if (o.memory_stats || o.cpu_stats || o.elapsed_stats) calc.emplace();

  const int dfd = ::dirfd(dir.get());
  const pid_t self = ::getpid();
  std::vector<ProcessRecord> out;
  std::string cmdline, stat_text, statm, path;
  while (dirent* de = ::readdir(dir.get())) {
    const char* name = de->d_name;
    if (!ProcFs::is_pid_name(name)) continue;
    const pid_t pid = to_pid(name);
    if (o.exclude_self && pid == self) continue;
    if (o.want_pid && pid != o.want_pid) continue;
    if (o.exclude_kernel && pid < RESERVED_PIDS) continue;

    // The owner is the owner of the pid directory itself: the kernel hands
    // the files inside it to root when the process is not dumpable (a
    // daemon that dropped its privileges without a new exec), while the
    // directory keeps the process's effective uid.
    struct stat st {};
    if (::fstatat(dfd, name, &st, 0) != 0) continue;  // ended
    if (o.want_uid && st.st_uid != *o.want_uid) continue;
    int stat_fd = -1;
    if (!o.skip_stat) {
      path.assign(name).append("/stat");
      stat_fd = ::openat(dfd, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
      if (stat_fd < 0) continue;  // ended
    }
    FdCloser close_stat{stat_fd};

    cmdline.clear();
    if (!o.skip_cmdline) {
      path.assign(name).append("/cmdline");
      ProcFs::read_file_at(dfd, path.c_str(), cmdline, true);
      if (!cmdline.empty()) {
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (std::string_view(kWhiteSpace).find(cmdline.back()) != std::string_view::npos)
          cmdline.erase(cmdline.find_last_not_of(kWhiteSpace) + 1);
      }
    }

    ProcessRecord rec;
    rec.pid = pid;
    rec.uid = st.st_uid;
    if (!o.skip_stat) {
      if (stat_fd >= 0) {
        ProcFs::read_fd(stat_fd, stat_text, true);
      } else {
        path.assign(name).append("/stat");
        ProcFs::read_file_at(dfd, path.c_str(), stat_text, true);
      }
      auto parsed = ProcFs::parse_stat(stat_text);
      if (!parsed) continue;
      if (o.exclude_kernel && parsed->pgrp == 0) continue;
      rec.has_stat = true;
      rec.state_code = parsed->state;
      rec.ppid = static_cast<pid_t>(parsed->ppid);
      rec.pgrp = static_cast<pid_t>(parsed->pgrp);
      rec.nice_value = parsed->nice;
      rec.start_time = parsed->starttime;
      if (cmdline.empty()) {
        rec.command = kNameFrameOpen;
        rec.command += ProcFs::stat_command_name(parsed->name_part);
        rec.command += kNameFrameClose;
      } else {
        rec.command = std::move(cmdline);
        cmdline = std::string();
      }
      if (o.cpu_stats)
        rec.cpu = calc->calculate_percent_cpu_from_ticks(parsed->starttime, parsed->utime + parsed->stime);
      if (o.elapsed_stats) rec.elapsed = calc->calculate_elapsed_from_ticks(parsed->starttime);
    }
    rec.owner_name = owner_name_of(rec.uid, o.resolve_uids);
    if (o.memory_stats) {
      path.assign(name).append("/statm");
      ProcFs::read_file_at(dfd, path.c_str(), statm, true);
      auto words = split_words(statm);
      if (words.size() >= 2)
        rec.mem = calc->calculate_percent_memory_from_rsspages(std::strtoull(words[1].c_str(), nullptr, 10));
    }
    out.push_back(std::move(rec));
  }
  return out;
}

namespace Fallback {
// This system has no other source of the process table than the proc
// filesystem; a host without it gets a clear failure, never an empty table
// that would read as "nothing runs".
constexpr const char* kNoProcMessage =
    "The process table cannot be read: the proc filesystem is not available.";
std::vector<ProcessRecord> parse_ps(const Options&) {
  throw Exception::create_base_raw(kNoProcMessage);
}
}  // namespace Fallback

std::vector<ProcessRecord> parse_ps(const Options& options) { return Fallback::parse_ps(options); }

std::optional<ProcessRecord> get_pid_info(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  Options o;
  o.want_pid = pid;
  o.resolve_uids = true;
  o.memory_stats = true;
  o.cpu_stats = true;
  o.elapsed_stats = true;
  auto table = fast_parse_ps(o);
  if (table.empty()) return std::nullopt;
  return std::move(table.front());
}

// ---------------------------------------------------------------- descendants

std::vector<pid_t> _get_child_pids(pid_t pid, const std::vector<ProcessRecord>& table) {
  std::vector<pid_t> children;
  for (const auto& r : table)
    if (r.has_stat && r.ppid == pid && r.pid != pid) children.push_back(r.pid);
  std::vector<pid_t> out = children;
  for (pid_t c : children) {
    auto sub = _get_child_pids(c, table);
    out.insert(out.end(), sub.begin(), sub.end());
  }
  return out;
}

std::vector<pid_t> get_child_pids(const std::vector<pid_t>& pids) {
  Options o;
  o.skip_cmdline = true;
  auto table = fast_parse_ps(o);
  std::vector<pid_t> out;
  std::unordered_set<pid_t> seen;
  for (pid_t p : pids)
    for (pid_t c : _get_child_pids(p, table))
      if (seen.insert(c).second) out.push_back(c);
  return out;
}

// ---------------------------------------------------------------- name search

const Pattern& get_known_interpreters_regex() {
  static const Pattern re = [] {
    std::string alternatives;
    for (size_t i = 0; i < KNOWN_INTERPRETERS.size(); ++i) {
      if (i) alternatives += '|';
      alternatives += KNOWN_INTERPRETERS[i];
    }
    return Pattern::compile("(?:" + alternatives + ")");
  }();
  return re;
}

bool _proc_matches_regex(const Pattern& name_re, std::string program,
                         std::vector<std::string> args, const NameSpec& spec,
                         const std::string& exe_base) {
  static const Pattern program_re =
      Pattern::compile("\\A" + get_known_interpreters_regex().source() + "[0-9.]*\\z");
  if (program.find_first_of("-:") != std::string::npos) {
    if (!program.empty() && program.front() == '-') program.erase(0, 1);
    if (!program.empty() && program.back() == ':') program.pop_back();
  }
  bool interpreter = program_re.search(program);
  if (interpreter) {
    size_t skip = 0;
    while (skip < args.size() && !args[skip].empty() && args[skip][0] == '-') ++skip;
    args.erase(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(skip));
  }
  if (!exe_base.empty() && spec.single() && exe_base == *spec.single()) return true;
  if (name_re.search(program)) return true;
  if (interpreter && !args.empty() && name_re.search(args[0])) return true;
  return false;
}

bool process_matches(pid_t pid, const NameSpec& spec, const AllowedOwners& allowed_owners,
                     unsigned long long* start_time) {
  if (pid < RESERVED_PIDS || !proc_usable()) return false;
  auto re = usable_pattern(spec);
  if (!re) return false;
  auto owners = owner_set(allowed_owners);
  int dfd = ::open(PROC_PATH.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;
  std::string name = std::to_string(pid);
  bool ok = fast_match_at(dfd, name.c_str(), *re, spec, owners);
  if (ok && start_time) {
    std::string stat_text;
    ProcFs::read_file_at(dfd, (name + "/stat").c_str(), stat_text);
    auto parsed = ProcFs::parse_stat(stat_text);
    if (parsed && parsed->field_count > ProcFs::PROC_STAT_STARTTIME)
      *start_time = parsed->starttime;
    else
      ok = false;
  }
  ::close(dfd);
  return ok;
}

std::vector<Match> get_processes_by_name(const NameSpec& spec, const AllowedOwners& allowed_owners) {
  std::vector<Match> out;
  auto re = usable_pattern(spec);
  if (!re) return out;
  auto owners = owner_set(allowed_owners);

  if (DirPtr dir = open_proc_dir()) {
    const int dfd = ::dirfd(dir.get());
    std::string stat_text;
    while (dirent* de = ::readdir(dir.get())) {
      const char* name = de->d_name;
      if (!ProcFs::is_pid_name(name)) continue;
      const pid_t pid = to_pid(name);
      if (pid < RESERVED_PIDS) continue;
      if (!fast_match_at(dfd, name, *re, spec, owners)) continue;
      Match m{pid, 0};
      ProcFs::read_file_at(dfd, (std::string(name) + "/stat").c_str(), stat_text);
      if (auto parsed = ProcFs::parse_stat(stat_text)) m.start_time = parsed->starttime;
      out.push_back(m);
    }
    return out;
  }

  // Slow path: the table reader (the fallback when proc cannot be used).
  Options o;
  o.exclude_kernel = true;
  for (const auto& r : fast_parse_ps(o)) {
    if (owners && !owners->count(r.uid)) continue;
    auto words = split_words(r.command);
    if (words.empty()) continue;
    std::string program = Proc::Basename::getbasename(words[0]);
    if (program.empty()) continue;
    std::vector<std::string> args;
    for (size_t i = 1; i < words.size(); ++i) args.push_back(Proc::Basename::getbasename(words[i]));
    std::string bin = Proc::Bin::getbin(r.pid);
    std::string exe_base = bin.empty() ? std::string() : bin.substr(bin.rfind('/') + 1);
    if (_proc_matches_regex(*re, std::move(program), std::move(args), spec, exe_base))
      out.push_back(Match{r.pid, r.start_time});
  }
  return out;
}

std::vector<pid_t> get_pids_by_name(const NameSpec& spec, const AllowedOwners& allowed_owners) {
  std::vector<pid_t> out;
  for (const auto& m : get_processes_by_name(spec, allowed_owners)) out.push_back(m.pid);
  return out;
}

}  // namespace Zembra::PsParser
