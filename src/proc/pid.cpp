#include "proc/pid.h"

#include <sys/stat.h>
#include <time.h>

#include "errors/errno_guard.h"
#include "errors/exception.h"
#include "proc/proc_fs.h"
#include "proc/ps_parser.h"

namespace Zembra::Proc {

namespace {
constexpr const char* kInvalidPidPhrase = "“[_1]” is not a valid process ID.";
}  // namespace

PID::PID(pid_t pid) : PID(std::string_view(std::to_string(pid))) {}

PID::PID(std::string_view pid) : pid_(pid) {
  if (!ProcFs::is_pid_name(pid) || pid.find_first_not_of('0') == std::string_view::npos)
    throw Exception::create("InvalidParameter", kInvalidPidPhrase, {std::string(pid)},
                            {{"name", "pid"}, {"value", std::string(pid)}});
  // Leading zeros would name the same directory; keep the canonical form.
  pid_ = std::to_string(std::stoll(std::string(pid)));
  auto start = _fetch_start_time();
  if (!start) _ended_die();
  start_time_ = *start;
}

pid_t PID::pid_number() const { return static_cast<pid_t>(std::stol(pid_)); }

std::string PID::_proc_pid_path() const { return PsParser::PROC_PATH + "/" + pid_; }

std::optional<unsigned long long> PID::_fetch_start_time() const {
  ErrnoGuard guard;
  return ProcFs::start_time(PsParser::PROC_PATH, pid_number());
}

void PID::_ended_die() const { throw Exception::create("Proc::Ended", {{"pid", pid_}}); }

bool PID::is_running() const {
  auto now = _fetch_start_time();
  return now && *now == start_time_;
}

void PID::_check_same() const {
  if (!is_running()) _ended_die();
}

uid_t PID::uid() {
  if (!uid_) {
    ErrnoGuard guard;
    struct stat st {};
    if (::stat(_proc_pid_path().c_str(), &st) != 0) _ended_die();
    _check_same();
    uid_ = st.st_uid;
  }
  return *uid_;
}

char PID::state() const {
  ErrnoGuard guard;
  std::string content;
  if (!ProcFs::read_file(_proc_pid_path() + "/stat", content)) _ended_die();
  auto st = ProcFs::parse_stat(content);
  if (!st || st->field_count <= ProcFs::PROC_STAT_STARTTIME || st->starttime != start_time_)
    _ended_die();
  return st->state;
}

std::vector<std::string> PID::cmdline() {
  if (!cmdline_) {
    ErrnoGuard guard;
    std::string content;
    if (!ProcFs::read_file(_proc_pid_path() + "/cmdline", content)) _ended_die();
    _check_same();
    std::vector<std::string> words;
    size_t start = 0;
    while (start < content.size()) {
      size_t nul = content.find('\0', start);
      if (nul == std::string::npos) nul = content.size();
      words.emplace_back(content, start, nul - start);
      start = nul + 1;
    }
    cmdline_ = std::move(words);
  }
  return *cmdline_;
}

double PID::elapsed_time() const {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  double now = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  double e = now - static_cast<double>(start_time_) / static_cast<double>(ProcFs::clock_ticks());
  return e > 0 ? e : 0;
}

}  // namespace Zembra::Proc
