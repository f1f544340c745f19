#include "servicemanager/pid_identity.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "data/pattern.h"
#include "proc/ps_parser.h"
#include "proc/services_command.h"
#include "pwcache/pw_cache.h"

namespace Zembra::ServiceManager::PidIdentity {

namespace {

// The marker that /proc puts before or after the link target of a deleted
// executable.
constexpr std::string_view kDeletedWord = "(deleted)";

std::string strip_deleted(std::string target) {
  if (target.starts_with(kDeletedWord)) {
    size_t at = kDeletedWord.size();
    while (at < target.size() && std::isspace(static_cast<unsigned char>(target[at]))) ++at;
    return target.substr(at);
  }
  if (target.ends_with(kDeletedWord)) {
    size_t end = target.size() - kDeletedWord.size();
    while (end > 0 && std::isspace(static_cast<unsigned char>(target[end - 1]))) --end;
    return target.substr(0, end);
  }
  return target;
}

bool lower_contains(std::string text, std::string word) {
  auto lower = [](std::string& s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  };
  lower(text);
  lower(word);
  return !word.empty() && text.find(word) != std::string::npos;
}

bool pattern_finds(const std::string& pattern, const std::string& subject) {
  if (pattern.empty()) return false;
  try {
    return Pattern::compile(pattern).search(subject);
  } catch (...) {
    return false;  // a pattern that does not compile names nothing
  }
}

// One node on the way to a pid file: may an account other than root
// change what it holds?  CHILD_OWNER is the owner of the entry below it.
bool unsafe_directory(const struct stat& st, uid_t child_owner) {
  if (st.st_uid != 0) return true;
  const bool group_write = (st.st_mode & S_IWGRP) && st.st_gid != 0;
  const bool other_write = st.st_mode & S_IWOTH;
  if (!group_write && !other_write) return false;
  // In a sticky directory only an entry's owner (or the directory's, root
  // here) may rename or remove it.
  return !((st.st_mode & S_ISVTX) && child_owner == 0);
}

bool unsafe_chain(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return true;
  if (st.st_uid != 0) return true;
  if (!S_ISLNK(st.st_mode) && (((st.st_mode & S_IWGRP) && st.st_gid != 0) || (st.st_mode & S_IWOTH))) {
    return true;
  }
  uid_t child_owner = st.st_uid;
  std::string dir = path;
  while (true) {
    size_t slash = dir.find_last_of('/');
    if (slash == std::string::npos) return true;  // not absolute
    dir = slash == 0 ? "/" : dir.substr(0, slash);
    struct stat d{};
    if (::stat(dir.c_str(), &d) != 0 || !S_ISDIR(d.st_mode)) return true;
    if (unsafe_directory(d, child_owner)) return true;
    if (dir == "/") return false;
    child_owner = d.st_uid;
  }
}

// The uid of ACCOUNT (a name or a uid in digits), or nullopt.
std::optional<uid_t> uid_of_account(const std::string& account) {
  if (account.empty()) return std::nullopt;
  std::string digits = account;
  if (!PwCache::is_uid_form(account)) {
    auto uid = PwCache::getpwnam_noshadow_uid(account);
    if (!uid) return std::nullopt;
    digits = *uid;
  }
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  unsigned long long n = std::stoull(digits);
  if (n >= static_cast<unsigned long long>(static_cast<uid_t>(-1))) return std::nullopt;
  return static_cast<uid_t>(n);
}

// Whether UID owns PATH or a directory on the way to it (on the path as
// given and on the one it resolves to): an account that may replace the
// pid file, and so names its process.
bool owns_part_of(uid_t uid, const std::string& path) {
  auto owns_chain = [uid](std::string p) {
    for (;;) {
      struct stat st{};
      if (::lstat(p.c_str(), &st) == 0 && st.st_uid == uid) return true;
      size_t slash = p.find_last_of('/');
      if (slash == std::string::npos || p == "/") return false;
      p = slash == 0 ? "/" : p.substr(0, slash);
    }
  };
  if (owns_chain(path)) return true;
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && st.st_uid == uid) return true;
  char real[PATH_MAX];
  return ::realpath(path.c_str(), real) && owns_chain(real);
}

}  // namespace

std::optional<time_t> pidfile_mtime(const std::string& path) {
  struct stat st{};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mtime;
}

bool started_after(const Proc::PID& handle, time_t mtime) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const double wall = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  const double started = wall - handle.elapsed_time();
  return started > static_cast<double>(mtime) + kStartSlackSeconds;
}

Evidence evidence_of(const ServiceMarks& marks, Proc::PID& process) {
  Evidence ev;
  const std::string link = fmt::format("{}/{}/exe", PsParser::PROC_PATH, process.pid());
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n > 0) ev.exe = strip_deleted(std::string(buf, static_cast<size_t>(n)));
  if (!ev.exe.empty()) {
    if (pattern_finds(marks.pid_exe, ev.exe)) ev.executable = true;
    if (!ev.executable && !marks.service_binary.empty()) {
      // The same file, whatever the path it was started by.
      struct stat running{}, binary{};
      if (ev.exe == marks.service_binary ||
          (::stat(link.c_str(), &running) == 0 && ::stat(marks.service_binary.c_str(), &binary) == 0 &&
           running.st_dev == binary.st_dev && running.st_ino == binary.st_ino)) {
        ev.executable = true;
      }
    }
  }
  try {
    for (const auto& w : process.cmdline()) {
      if (!ev.cmdline.empty()) ev.cmdline += ' ';
      ev.cmdline += w;
    }
  } catch (...) {
    return ev;  // ended
  }
  if (ev.cmdline.empty() || ::Zembra::Services::Command::should_ignore_this_command(ev.cmdline)) return ev;
  ev.named = lower_contains(ev.cmdline, marks.service);
  if (pattern_finds(marks.command_line_regex, ev.cmdline)) {
    ev.command_line = true;
  } else {
    std::vector<std::string> names;
    for (const auto& r : marks.doomed_rules) {
      if (!r.empty()) names.push_back(r);
    }
    if (!names.empty() && PsParser::process_matches(process.pid_number(), PsParser::NameSpec(names), {})) {
      ev.command_line = true;
    }
  }
  return ev;
}

bool controlled_by_non_root(const std::string& path) {
  if (path.empty() || path.front() != '/') return true;
  if (unsafe_chain(path)) return true;
  // And where a link leads.
  char real[PATH_MAX];
  if (!::realpath(path.c_str(), real)) return true;
  return std::string(real) != path && unsafe_chain(real);
}

std::string refusal(const ServiceMarks& marks, Proc::PID& process, const std::string& pidfile) {
  const bool unsafe = controlled_by_non_root(pidfile);
  auto written = pidfile_mtime(pidfile);
  const bool younger = !written || started_after(process, *written);
  if (!unsafe && !younger) return "";
  Evidence ev = evidence_of(marks, process);
  std::optional<uid_t> uid;
  try {
    uid = process.uid();
  } catch (...) {
    return "it has ended";
  }
  const std::string seen =
      fmt::format("program “{}”, command line “{}”", ev.exe.empty() ? "?" : ev.exe, ev.cmdline);
  if (unsafe && *uid == 0) {
    if (ev.executable) return "";
    return fmt::format("the pid file is not root's alone, and this process of root's does not run the service's "
                       "program ({})",
                       seen);
  }
  // The service's account, or one that controls the pid file.
  const bool services_account =
      *uid != 0 && (*uid == uid_of_account(marks.processowner) || owns_part_of(*uid, pidfile));
  if (unsafe && !services_account) {
    // Whoever controls the pid file (its owner, or the owner of a directory
    // on its path) may name any process; one of a third account is none of
    // the service's.
    return fmt::format("the pid file is not root's alone, and this process runs as uid {}, an account that neither "
                       "controls the pid file nor is the service's ({})",
                       *uid, seen);
  }
  // The service's name is evidence only for a process of the service's
  // account, or of one that controls the pid file: any other account's
  // editor or log reader names the service too.
  if (ev.executable || ev.command_line || (ev.named && services_account)) return "";
  return fmt::format("{}, and nothing shows that it is the service's ({})",
                     unsafe ? "the pid file is not root's alone" : "it started after the pid file was written",
                     seen);
}

}  // namespace Zembra::ServiceManager::PidIdentity
