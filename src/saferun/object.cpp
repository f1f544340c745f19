#include "saferun/object.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "errors/carp.h"
#include "errors/exception.h"
#include "posix/access_ids.h"
#include "saferun/env.h"
#include "saferun/fd_io.h"
#include "saferun/fork_async.h"
#include "saferun/in_flight.h"
#include "saferun/read_multiple_fh.h"
#include "saferun/spawn.h"

extern "C" char** environ;

namespace Zembra::SafeRun {

namespace {

constexpr const char* kStartFailure = "The system failed to start “[_1]”.";
constexpr const char* kNoUser =
    "The system could not find the user name and home directory of user ID [_1].";
constexpr const char* kNotCaptured = "The child’s [_1] was not captured.";
constexpr const char* kBadProgram =
    "The program “[_1]” does not exist and its name contains special characters.";
constexpr const char* kNulInArgument = "The program or an argument contains a NUL byte: [_1]";
constexpr const char* kEmptyProgram = "A program to run is required.";
constexpr const char* kExitPhrase = "“[_1]” (pid [_2]) exited with code [_3].";
constexpr const char* kSignalPhrase = "“[_1]” (pid [_2]) was killed by signal [_3] ([_4]).";
constexpr const char* kTimeoutPhrase = "It was stopped after a time-out of [_1] seconds.";
constexpr const char* kDupFailure = "The system failed to duplicate the descriptor of [_1]: [_2]";
constexpr const char* kNullOpenFailure = "The system failed to open “[_1]”: [_2]";
constexpr const char* kOutputCut =
    "The output of “[_1]” was longer than [_2] bytes a stream; the [_3] bytes beyond were discarded.";
constexpr const char* kCloseFailure = "The system failed to close the child’s [_1]: [_2]";

std::string seconds_text(double s) { return fmt::format("{}", s); }

// The descriptors that one run makes; whatever is still open at the end is
// closed.
struct RunFds {
  int in_child = -1;   // the child's standard input (null device or pipe end)
  int in_write = -1;   // our end of the input pipe
  int out_read = -1, out_write = -1;
  int err_read = -1, err_write = -1;
  int exec_read = -1, exec_write = -1;  // fork path: exec failure report
  std::vector<int> dups;                // duplicates of caller's low descriptors
  ~RunFds() {
    for (int* fd : {&in_child, &in_write, &out_read, &out_write, &err_read, &err_write,
                    &exec_read, &exec_write})
      FdIo::close_fd(*fd);
    for (int& fd : dups) FdIo::close_fd(fd);
  }
};

void warn(const std::string& text) { Carp::warn(text); }

[[noreturn]] void fail_text(const char* tmpl, std::vector<std::string> values) {
  throw Exception::create_base(tmpl, std::move(values));
}

// A caller's descriptor below 3 would be overwritten when the child's
// standard descriptors are wired; it gets a duplicate above 2.
int usable_fd(int fd, RunFds& fds, const char* stream) {
  if (fd >= 3) return fd;
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (dup < 0) fail_text(kDupFailure, {stream, errno_text(errno)});
  fds.dups.push_back(dup);
  return dup;
}

bool has_special(const std::string& s) {
  return s.find_first_of(Object::SPECIAL_CHARACTERS) != std::string::npos;
}

struct Identity {
  std::string user, home;
};

Identity effective_identity(const Options& o) {
  Identity id{o.user.value_or(""), o.homedir.value_or("")};
  if (!o.user || !o.homedir) {
    passwd pw{}, *res = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &res) == 0 && res) {
      if (!o.user) id.user = res->pw_name ? res->pw_name : "";
      if (!o.homedir) id.home = res->pw_dir ? res->pw_dir : "";
    }
  }
  if ((!o.user && id.user.empty()) || (!o.homedir && id.home.empty()))
    fail_text(kNoUser, {std::to_string(::geteuid())});
  return id;
}

std::vector<std::string> spawn_environment(const Options& o, const Identity& id) {
  std::map<std::string, std::string> env;
  std::vector<std::string> order;
  auto put = [&](const std::string& name, const std::string& value) {
    if (!env.count(name)) order.push_back(name);
    env[name] = value;
  };
  for (const auto& name : Env::get_safe_env_var_names())
    if (const char* v = ::getenv(name.c_str())) put(name, v);
  std::map<std::string, bool> given;
  for (const auto& [name, value] : o.extra_env) {
    put(name, value);
    given[name] = true;
  }
  if (!given.count("HOME")) put("HOME", id.home);
  if (!given.count("USER")) put("USER", id.user);
  if (!env.count("TMP")) {
    put("TMP", id.home + Object::TMP_SUFFIX);
    put("TEMP", id.home + Object::TMP_SUFFIX);
  }
  std::vector<std::string> list;
  list.reserve(order.size());
  for (const auto& name : order) list.push_back(name + "=" + env[name]);
  return list;
}

// keep_env with extra variables on the spawn path: the current environment
// with the extra variables set over it (the last value given for a name
// wins, as with setenv one after the other).
std::vector<std::string> kept_environment(const Options& o) {
  std::map<std::string, std::string> extra;
  std::vector<std::string> order;
  for (const auto& [name, value] : o.extra_env) {
    if (!extra.count(name)) order.push_back(name);
    extra[name] = value;
  }
  std::vector<std::string> list;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (!extra.count(std::string(entry.substr(0, entry.find('='))))) list.emplace_back(entry);
  }
  for (const auto& name : order) list.push_back(name + "=" + extra[name]);
  return list;
}

// In a forked child: HOME and USER of the identity (with keep_env, or when
// extra_env gave them, only where unset), TMP and TEMP where unset.
void fill_child_identity(const Options& o) {
  Identity id = effective_identity(o);
  auto given = [&](const char* name) {
    for (const auto& kv : o.extra_env)
      if (kv.first == name) return true;
    return false;
  };
  ::setenv("HOME", id.home.c_str(), o.keep_env || given("HOME") ? 0 : 1);
  ::setenv("USER", id.user.c_str(), o.keep_env || given("USER") ? 0 : 1);
  std::string tmp = id.home + Object::TMP_SUFFIX;
  ::setenv("TMP", tmp.c_str(), 0);
  ::setenv("TEMP", tmp.c_str(), 0);
}

void dup_onto(int src, int target) {
  if (src < 0 || src == target) return;
  while (::dup2(src, target) < 0) {
    if (errno != EINTR)
      throw Exception::create_base("The child failed to set up descriptor [_1]: [_2]",
                                   {std::to_string(target), errno_text(errno)});
  }
}

}  // namespace

namespace {

// How long the members of a killed group may take to be gone (a process in
// uninterruptible sleep dies only when it wakes).
constexpr double kKilledGroupSettleSeconds = 5;

// Whether a process that has not ended yet (no zombie) is in process group
// `pgid`; unset when /proc cannot tell.
std::optional<bool> group_has_live_member(pid_t pgid) {
  DIR* dir = ::opendir("/proc");
  if (!dir) return std::nullopt;
  bool found = false;
  char buf[1024];
  while (dirent* e = ::readdir(dir)) {
    const char* name = e->d_name;
    if (*name < '1' || *name > '9' || std::strspn(name, "0123456789") != std::strlen(name)) continue;
    const std::string path = std::string("/proc/") + name + "/stat";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // gone meanwhile
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // "pid (command) state ppid pgrp ..."; the command may hold anything.
    const char* close_paren = std::strrchr(buf, ')');
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (!close_paren || std::sscanf(close_paren + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// Whether our child `pid` has ended; it is left unreaped, so that its pid,
// and with it the number of its process group, is not given to another
// process meanwhile.  One that is not ours to wait for leaves nothing to end.
bool child_ended(pid_t pid) { return FdIo::ended_unreaped(pid, false).value_or(true); }

void short_pause(double& seconds) {
  timespec ts{0, static_cast<long>(seconds * 1e9)};
  ::nanosleep(&ts, nullptr);
  seconds = std::min(seconds * 2, 0.05);
}

}  // namespace

KillResult _safe_kill_run(pid_t pid, double limit, bool group) {
  KillResult result;
  auto signal_run = [&](int sig) {
    if (group) ::kill(-pid, sig);
    // Also the child itself, should it have left the group.
    ::kill(pid, sig);
    result.signal = sig;
  };
  // Over when the child has ended and no other member of its group is left;
  // when /proc cannot tell about the group, only KILL ends it for sure.
  auto over = [&] {
    if (!child_ended(pid)) return false;
    return !group || group_has_live_member(pid) == std::optional<bool>(false);
  };
  signal_run(SIGTERM);
  const double deadline = FdIo::monotonic_now() + limit;
  double pause = 0.002;
  while (!over()) {
    if (FdIo::monotonic_now() >= deadline) {
      signal_run(SIGKILL);
      break;
    }
    short_pause(pause);
  }
  if (result.signal == SIGKILL && group) {
    const double until = FdIo::monotonic_now() + kKilledGroupSettleSeconds;
    pause = 0.002;
    while (group_has_live_member(pid).value_or(false) && FdIo::monotonic_now() < until)
      short_pause(pause);
  }
  result.status = FdIo::wait_child(pid, std::nullopt).value_or(SIGKILL);
  return result;
}

int _safe_kill_child(pid_t pid, double limit) { return _safe_kill_run(pid, limit, false).status; }

Object::Object(Options options) {
  int saved_errno = errno;
  try {
    _run(options);
  } catch (...) {
    errno = saved_errno;
    throw;
  }
  errno = saved_errno;
}

Object Object::new_or_die(Options options) {
  Object o(std::move(options));
  o.die_if_error();
  return o;
}

// The working state of one run: the options, the descriptors made for it,
// and what was decided about it before the child started.
struct Object::Run {
  explicit Run(Options& options) : o(options) {}
  Options& o;
  double timeout = 0, read_timeout = 0;
  RunFds fds;
  bool merged = false;     // standard error shares the pipe of standard output
  bool fork_path = false;  // fork and exec instead of spawn
  int child_out = -1, child_err = -1;
  // Standard input fed by us (through the reader, or by the caller's code).
  std::string_view feed_text;
  std::istream* feed_stream = nullptr;
  InputCode* input_code = nullptr;
  // The process group: whether output is read here, whether the run gets a
  // group of its own (and must make it), and whether the group is ended.
  bool reads_output = false, own_group = false, set_own_group = false, group = false;
  std::string start_failure;
  Identity id;
  std::vector<std::string> argv;
  int spawn_error = 0;
};

void Object::_refuse_bad_options(const Options& o) {
  if (o.program.empty()) throw Exception::create_base_raw(kEmptyProgram);
  struct stat st {};
  if (has_special(o.program) && ::stat(o.program.c_str(), &st) != 0)
    throw Exception::create("InvalidParameter", kBadProgram, {o.program},
                            {{"value", o.program}});
  auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  bool nul = has_nul(o.program);
  for (const auto& a : o.args) nul = nul || has_nul(a);
  if (nul) {
    std::string all;
    for (const auto& a : o.args) all += (all.empty() ? "" : " ") + a;
    throw Exception::create("InvalidParameter", kNulInArgument, {all}, {{"value", all}});
  }
}

void Object::_wire_outputs(Run& run) {
  const Options& o = run.o;
  RunFds& fds = run.fds;
  run.merged = !std::holds_alternative<std::monostate>(o.stdout_) && o.stdout_ == o.stderr_;
  // Standard output, then standard error: the caller's descriptor, the
  // pipe of standard output (merged), or a pipe of its own.
  auto child_end = [&fds](const Output& option, const char* stream, int& read_end,
                          int& write_end) {
    if (auto* d = std::get_if<Descriptor>(&option)) return usable_fd(d->fd, fds, stream);
    int p[2];
    FdIo::make_pipe(p);
    read_end = p[0];
    write_end = p[1];
    return p[1];
  };
  run.child_out = child_end(o.stdout_, "standard output", fds.out_read, fds.out_write);
  run.child_err = run.merged ? run.child_out
                             : child_end(o.stderr_, "standard error", fds.err_read, fds.err_write);
}

void Object::_wire_input(Run& run) {
  Options& o = run.o;
  RunFds& fds = run.fds;
  bool needs_pipe = false;
  if (auto* text = std::get_if<std::string>(&o.stdin_)) {
    run.feed_text = *text;
    needs_pipe = !text->empty();
  } else if (auto* ref = std::get_if<const std::string*>(&o.stdin_)) {
    if (*ref) run.feed_text = **ref;
    needs_pipe = !run.feed_text.empty();
  } else if (auto* s = std::get_if<std::istream*>(&o.stdin_)) {
    run.feed_stream = *s;
    needs_pipe = run.feed_stream != nullptr;
  } else if (auto* code = std::get_if<InputCode>(&o.stdin_)) {
    run.input_code = code;
    needs_pipe = static_cast<bool>(code->write);
  }
  if (auto* d = std::get_if<Descriptor>(&o.stdin_); d && d->fd >= 0) {
    // Our own duplicate above 2; the caller's descriptor stays open.
    fds.in_child = ::fcntl(d->fd, F_DUPFD_CLOEXEC, 3);
    if (fds.in_child < 0) fail_text(kDupFailure, {"standard input", errno_text(errno)});
  } else if (needs_pipe) {
    int p[2];
    FdIo::make_pipe(p);
    fds.in_child = p[0];
    fds.in_write = p[1];
  } else {
    fds.in_child = FdIo::above_stdio(::open(NULL_DEVICE, O_RDONLY | O_CLOEXEC));
    if (fds.in_child < 0) fail_text(kNullOpenFailure, {NULL_DEVICE, errno_text(errno)});
  }
}

void Object::_choose_process_group(Run& run) {
  // A run that a time-out can stop gets a process group of its own, so that
  // the time-out ends whatever the program started, not the program alone.
  // Only such runs: a group of its own no longer gets the terminal's
  // Ctrl-C.  A child of a process with reduced privileges makes a session
  // of its own anyway, and with it a group.
  run.reads_output = run.fds.out_read >= 0 || run.fds.err_read >= 0;
  run.own_group = run.reads_output && (run.timeout != 0 || run.read_timeout != 0);
  run.set_own_group = run.own_group && !AccessIds::ReducedPrivileges::PRIVS_REDUCED;
  run.group = run.own_group || (run.fork_path && AccessIds::ReducedPrivileges::PRIVS_REDUCED);
}

void Object::_spawn_child(Run& run) {
  const Options& o = run.o;
  // keep_env alone hands our environment over unchanged; with extra
  // variables the child gets it with those set.
  std::vector<std::string> env;
  const bool inherit = o.keep_env && o.extra_env.empty();
  if (!o.keep_env)
    env = spawn_environment(o, run.id);
  else if (!inherit)
    env = kept_environment(o);
  auto r = Spawn::spawn(run.argv, inherit ? nullptr : &env, run.fds.in_child, run.child_out, run.child_err,
                        run.own_group);
  if (r.pid > 0)
    _child_pid = r.pid;
  else
    run.spawn_error = r.error ? r.error : EAGAIN;
}

void Object::_fork_child(Run& run) {
  const Options& o = run.o;
  RunFds& fds = run.fds;
  int p[2];
  FdIo::make_pipe(p);
  fds.exec_read = p[0];
  fds.exec_write = p[1];
  const int in_src = fds.in_child, out_src = run.child_out, err_src = run.child_err;
  const int close_in_child[] = {fds.out_read, fds.err_read, fds.in_write, fds.exec_read};
  const int exec_write = fds.exec_write;
  const bool set_own_group = run.set_own_group;
  _child_pid = ForkAsync::do_in_child([&, in_src, out_src, err_src, exec_write] {
    if (set_own_group) ::setpgid(0, 0);
    for (int fd : close_in_child)
      if (fd >= 0) ::close(fd);
    dup_onto(in_src, 0);
    dup_onto(out_src, 1);
    dup_onto(err_src, 2);
    if (!o.keep_env) Env::clean_env();
    for (const auto& [name, value] : o.extra_env) ::setenv(name.c_str(), value.c_str(), 1);
    // The state every started program gets comes first, so that what
    // the hook sets up (a disposition, a descriptor) reaches the program.
    Spawn::reset_child_state();
    if (AccessIds::ReducedPrivileges::PRIVS_REDUCED) {
      // The reduced account for good: full privileges back, a session of
      // its own, then every id of that account (real, effective, saved).
      const uid_t uid = ::geteuid();
      const gid_t gid = ::getegid();
      AccessIds::ReducedPrivileges::_restore_privileges(0, 0);
      ::setsid();
      AccessIds::SetUids::setuids(uid, gid);
    }
    if (o.before_exec) o.before_exec();
    fill_child_identity(o);
    auto args = Spawn::c_array(run.argv);
    ::execvp(args[0], args.data());
    int err = errno;
    ssize_t ignored = ::write(exec_write, &err, sizeof err);
    (void)ignored;
    // The plain message on the child's standard error, where the caller
    // collects it, and the error number as the exit code.
    std::string text = run.start_failure + kSeparator + errno_text(err) + "\n";
    ignored = ::write(2, text.data(), text.size());
    ForkAsync::_exit_child(err > 0 && err < 256 ? err : ForkAsync::DEFAULT_ERROR_CODE);
  });
  // Also from here, so that the group exists before anything can end it
  // (once the child has executed the program this fails, and is done).
  if (set_own_group) ::setpgid(*_child_pid, *_child_pid);
}

bool Object::_hand_over_child_ends(Run& run) {
  if (run.o.after_fork) run.o.after_fork(_child_pid);
  // Our copies of the child's ends.
  RunFds& fds = run.fds;
  for (int* fd : {&fds.in_child, &fds.out_write, &fds.err_write, &fds.exec_write})
    if (FdIo::close_fd(*fd) != 0) fail_text(kCloseFailure, {"descriptor", errno_text(errno)});
  if (_child_pid) return true;
  // posix_spawn said why the program did not start.
  _CHILD_ERROR = run.spawn_error << 8;
  _exec_failed = true;
  _stdout = std::string();
  _stderr = run.start_failure + kSeparator + errno_text(run.spawn_error);
  return false;
}

void Object::_feed_input_by_code(Run& run) {
  if (!run.input_code || run.fds.in_write < 0) return;
  run.input_code->write(run.fds.in_write);
  if (FdIo::close_fd(run.fds.in_write) != 0)
    warn("The system failed to close the child’s input: " + errno_text(errno));
}

ReadMultipleFH::Options Object::_reader_options(Run& run) {
  const Options& o = run.o;
  RunFds& fds = run.fds;
  ReadMultipleFH::Options ro;
  if (fds.out_read >= 0) {
    ReadMultipleFH::Target t;
    if (auto* sink = std::get_if<Sink*>(&o.stdout_)) t = *sink;
    ro.filehandles.push_back({fds.out_read, t});
  }
  if (fds.err_read >= 0) {
    ReadMultipleFH::Target t;
    if (auto* sink = std::get_if<Sink*>(&o.stderr_)) t = *sink;
    ro.filehandles.push_back({fds.err_read, t});
  }
  if (fds.in_write >= 0) {
    ReadMultipleFH::Feed feed;
    feed.fd = fds.in_write;
    fds.in_write = -1;  // the reader owns it now
    feed.data = run.feed_text;
    if (std::istream* feed_stream = run.feed_stream) {
      feed.more = [feed_stream, this](std::string& chunk) {
        chunk.resize(CHUNK_SIZE);
        errno = 0;
        feed_stream->read(chunk.data(), static_cast<std::streamsize>(CHUNK_SIZE));
        chunk.resize(static_cast<size_t>(feed_stream->gcount()));
        if (feed_stream->bad())
          throw Exception::create(
              "IO::ReadError",
              "The system failed to read a chunk of [_1] bytes of input for “[_2]”: [_3]",
              {std::to_string(CHUNK_SIZE), _program_with_args_str(),
               errno_text(errno ? errno : EIO)},
              {{"error", std::to_string(errno ? errno : EIO)}});
        return !chunk.empty();
      };
    }
    ro.feed = std::move(feed);
  }
  ro.max_buffer = MAX_CAPTURED_BYTES;
  return ro;
}

// Stops the whole run.  A run stopped by a time-out is never a success:
// when its child had exited 0 before (a grandchild held the output open),
// the status is that of the signal that ended the run.
KillResult Object::_end_run(Run& run) { return _safe_kill_run(*_child_pid, SAFEKILL_TIMEOUT, run.group); }

int Object::_end_timed_out_run(Run& run) {
  KillResult k = _end_run(run);
  return k.status != 0 ? k.status : k.signal;
}

void Object::_read_output(Run& run, std::optional<int>& status, std::optional<double>& left) {
  const Options& o = run.o;
  ReadMultipleFH::Options ro = _reader_options(run);
  // The time-outs hold while we read the child's output.  When both of
  // its output streams go to descriptors of the caller, nothing of it is
  // read here and no time-out applies: the child's input is fed and its
  // end awaited without limit.
  if (run.timeout != 0 && run.reads_output) left = run.timeout;
  if (!run.reads_output && !ro.feed) return;
  const int out_fd = run.fds.out_read, err_fd = run.fds.err_read;
  ro.timeout = run.reads_output ? run.timeout : 0;
  ro.read_timeout = run.reads_output ? run.read_timeout : 0;
  std::optional<Spawn::SignalGuard> pipe_guard;
  if (ro.feed) pipe_guard.emplace(SIGPIPE, SIG_IGN);
  std::unique_ptr<ReadMultipleFH> reader;
  try {
    reader = std::make_unique<ReadMultipleFH>(std::move(ro));
  } catch (...) {
    status = _end_run(run).status;
    _CHILD_ERROR = status;
    throw;
  }
  pipe_guard.reset();
  if (!reader->did_finish()) {
    _timed_out_after = reader->timed_out();
    status = _end_timed_out_run(run);
  }
  if (out_fd >= 0 && std::holds_alternative<std::monostate>(o.stdout_))
    _stdout = reader->take_buffer(out_fd);
  if (err_fd >= 0 && std::holds_alternative<std::monostate>(o.stderr_))
    _stderr = reader->take_buffer(err_fd);
  _output_cut = (out_fd >= 0 ? reader->cut(out_fd) : 0) + (err_fd >= 0 ? reader->cut(err_fd) : 0);
  if (_output_cut)
    warn(interpolate_variables(kOutputCut, {_program_with_args_str(), std::to_string(MAX_CAPTURED_BYTES),
                                            std::to_string(_output_cut)}));
  if (run.reads_output) left = reader->time_left();
}

int Object::_wait_for_end(Run& run, std::optional<double> left) {
  // Where the output was read, what is left of the overall time-out
  // also bounds the wait for the child's end.
  std::optional<int> status =
      FdIo::wait_child(*_child_pid, left ? std::optional<double>(std::max(0.0, *left)) : std::nullopt);
  if (status) return *status;
  _timed_out_after = run.timeout;
  return _end_timed_out_run(run);
}

void Object::_note_exec_failure(Run& run) {
  if (!run.fork_path || run.fds.exec_read < 0) return;
  int err = 0;
  FdIo::set_nonblocking(run.fds.exec_read);
  ssize_t n = ::read(run.fds.exec_read, &err, sizeof err);
  if (n == static_cast<ssize_t>(sizeof err)) _exec_failed = true;
}

void Object::_run(Options& o) {
  _refuse_bad_options(o);
  Run run(o);
  run.timeout = o.timeout.value_or(DEFAULT_TIMEOUT);
  run.read_timeout = o.read_timeout.value_or(DEFAULT_READ_TIMEOUT);
  _program = o.program;
  _args = o.args;

  // A process with reduced privileges starts its programs through a child
  // of its own, which takes all ids of the reduced account first.
  run.fork_path = static_cast<bool>(o.before_exec) || AccessIds::ReducedPrivileges::PRIVS_REDUCED;
  _wire_outputs(run);
  _wire_input(run);
  _choose_process_group(run);
  run.start_failure = interpolate_variables(kStartFailure, {o.program});
  run.id = run.fork_path ? Identity{} : effective_identity(o);

  Spawn::SignalGuard chld(SIGCHLD, SIG_DFL);
  run.argv.reserve(o.args.size() + 1);
  run.argv.push_back(o.program);
  run.argv.insert(run.argv.end(), o.args.begin(), o.args.end());
  // The run is in flight from its start until its child is reaped: a
  // command ended by a signal meanwhile ends it (its group when it has one).
  InFlight::Entry in_flight;
  {
    InFlight::StartGuard starting;
    if (run.fork_path)
      _fork_child(run);
    else
      _spawn_child(run);
    if (_child_pid) in_flight.reset(*_child_pid, run.group);
  }

  std::optional<int> status;
  try {
    if (!_hand_over_child_ends(run)) return;
    _feed_input_by_code(run);
    std::optional<double> left;
    _read_output(run, status, left);
    for (int* fd : {&run.fds.out_read, &run.fds.err_read})
      if (FdIo::close_fd(*fd) != 0)
        warn("The system failed to close a child’s output pipe: " + errno_text(errno));
    if (!status) status = _wait_for_end(run, left);
  } catch (...) {
    if (_child_pid && !status) {
      status = _end_run(run).status;
      _CHILD_ERROR = status;
    }
    throw;
  }
  _CHILD_ERROR = status;
  in_flight.reset();
  _note_exec_failure(run);
}

const std::string* Object::stdout_r() const {
  if (!_stdout)
    throw Exception::create_base(kNotCaptured, {"standard output"});
  return &*_stdout;
}

const std::string* Object::stderr_r() const {
  if (!_stderr)
    throw Exception::create_base(kNotCaptured, {"standard error"});
  return &*_stderr;
}

const std::string& Object::stdout() const { return *stdout_r(); }
const std::string& Object::stderr() const { return *stderr_r(); }

std::optional<std::string> Object::program() const {
  if (_program.empty()) return std::nullopt;
  return _program;
}

std::string Object::_program_with_args_str() const {
  std::string out = _program;
  if (!_args.empty()) {
    out += kSeparator;
    for (size_t i = 0; i < _args.size(); ++i) {
      if (i) out += ' ';
      out += _args[i];
    }
  }
  return out;
}

LocaleString Object::_ERROR_PHRASE() const {
  return LocaleString(kExitPhrase,
                      {_program_with_args_str(), _child_pid ? std::to_string(*_child_pid) : "",
                       std::to_string(error_code().value_or(0))});
}

LocaleString Object::_SIGNAL_PHRASE() const {
  return LocaleString(kSignalPhrase,
                      {_program_with_args_str(), _child_pid ? std::to_string(*_child_pid) : "",
                       signal_name().value_or(""), std::to_string(signal_code().value_or(0))});
}

std::vector<LocaleString> Object::_additional_phrases_for_autopsy() const {
  if (!_timed_out_after) return {};
  return {LocaleString(kTimeoutPhrase, {seconds_text(*_timed_out_after)})};
}

std::vector<std::pair<std::string, std::string>> Object::_extra_error_args_for_die_if_error()
    const {
  return {{"stdout", _stdout.value_or("")}, {"stderr", _stderr.value_or("")}};
}

std::optional<Exception> Object::to_exception() const {
  if (!_timed_out_after) return ChildErrorStringifier::to_exception();
  ExceptionParams p;
  p["program"] = _program;
  if (_child_pid) p["pid"] = std::to_string(*_child_pid);
  p["timeout"] = seconds_text(*_timed_out_after);
  for (auto& [k, v] : _extra_error_args_for_die_if_error()) p[k] = v;
  return Exception::create("ProcessFailed::Timeout", std::move(p));
}

}  // namespace Zembra::SafeRun
