/*
 * Checks the stat line splitter, the process table, the search for child pids and the search by
 * name, on real processes whose names, owners and states are known. A global environment first
 * raises the pids, so that children are not taken for reserved ones. Before reading the table,
 * tests wait for the exec, for sleep or for the ready name, because a child just forked still
 * looks like the test itself. Some tests change settings shared by the whole process, such as
 * RESERVED_PIDS and PROC_PATH, and put them back for the tests that follow. Root is required, as
 * uid 0 is expected for plain children.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "errors/exception.h"
#include "proc/proc_fixtures.h"
#include "proc/bin.h"
#include "proc/proc_fs.h"
#include "proc/ps_parser.h"

namespace PS = Zembra::PsParser;
using ProcTest::Procs;

namespace {

class PidFloor : public ::testing::Environment {
 public:
  void SetUp() override { ProcTest::raise_pid_floor(); }
};
// The variable exists so that the registration runs during static initialisation, before the tests
// start. GoogleTest takes ownership of the object, so it must not be deleted here.
const auto* const pid_floor = ::testing::AddGlobalTestEnvironment(new PidFloor);

// The result points into `table` and is valid only as long as that vector; with a temporary table
// it may be used only within the same expression. Null means that the pid has no record.
const PS::ProcessRecord* find(const std::vector<PS::ProcessRecord>& table, pid_t pid) {
  for (const auto& r : table)
    if (r.pid == pid) return &r;
  return nullptr;
}

bool contains(const std::vector<pid_t>& v, pid_t p) { return std::find(v.begin(), v.end(), p) != v.end(); }

// Waits until the process shows `argv0` as the start of its command line
// (the exec has happened).
void wait_exec(pid_t pid, const std::string& argv0) {
  // The NUL after argv0 makes the first argument match as a whole, so "sleep" does not accept
  // "sleepy". An unreadable file leaves the text empty and counts as not yet. A failed ASSERT
  // leaves only this helper; the calling test goes on.
  ASSERT_TRUE(ProcTest::wait_until([&] {
    std::string c;
    Zembra::Proc::ProcFs::read_file("/proc/" + std::to_string(pid) + "/cmdline", c);
    return c.rfind(argv0 + std::string(1, '\0'), 0) == 0;
  })) << "process " << pid << " never ran " << argv0;
}

TEST(ProcStat, SplitsAtTheLastClosingParenthesis) {
  // In "77 (we) ird) R 5" the last ")" ends the name, which gives "we) ird", state R and parent 5;
  // the first one would have given "ird)" as the state. A line with nothing after the name yields
  // no value at all.
  struct Case {
    std::string text;
    bool ok;
    char state;
    long long ppid;
    std::string name;
  } cases[] = {
      {"123 (bash) S 1 123 123 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 4567 0 0", true, 'S', 1, "bash"},
      {"77 (we) ird) R 5 77 77 0 -1 0 0 0 0 0 3 4 0 0 20 5 1 0 99 0", true, 'R', 5, "we) ird"},
      {"8 (x)) Z 2 0", true, 'Z', 2, "x)"},
      {"9 (nofields)", false, 0, 0, ""},
      {"9 (nofields)))", false, 0, 0, ""},
      {"", false, 0, 0, ""},
  };
  for (const auto& c : cases) {
    auto st = Zembra::Proc::ProcFs::parse_stat(c.text);
    ASSERT_EQ(st.has_value(), c.ok) << c.text;
    if (!st) continue;
    EXPECT_EQ(st->state, c.state) << c.text;
    EXPECT_EQ(st->ppid, c.ppid) << c.text;
    EXPECT_EQ(Zembra::Proc::ProcFs::stat_command_name(st->name_part), c.name) << c.text;
  }
  auto full = Zembra::Proc::ProcFs::parse_stat(cases[1].text);
  // Counting the pid as field 1 and the name as field 2, these are fields 14, 15, 19 and 22. A
  // shift by one would show here, as utime would read 0 or 4 instead of 3.
  EXPECT_EQ(full->utime, 3u);
  EXPECT_EQ(full->stime, 4u);
  EXPECT_EQ(full->nice, 5);
  EXPECT_EQ(full->starttime, 99u);
}

TEST(ProcessTable, RecordsOfLiveRenamedAndZombieProcesses) {
  Procs procs;
  pid_t sleeper = procs.fixture("pause", {"zembra-sleeper", "1000", "  "});
  // A command name that holds ") " itself: run sleep through such a link.
  const std::string odd = "/tmp/we) ird";
  ::unlink(odd.c_str());
  ASSERT_EQ(::symlink("/bin/sleep", odd.c_str()), 0);
  pid_t weird = procs.argv(odd, {odd, "1000"});
  // Nobody reaps this child before the end of the test, so it stays a zombie, whose command line
  // reads as empty.
  pid_t zombie = procs.argv("/bin/true", {"true"});
  wait_exec(sleeper, "zembra-sleeper");
  wait_exec(weird, odd);
  ASSERT_TRUE(ProcTest::wait_until([&] { return ProcTest::state_of(zombie) == 'Z'; }));
  // Just after exec a program may still be running its start-up: wait until
  // both sleep.
  ASSERT_TRUE(ProcTest::wait_until([&] { return ProcTest::state_of(sleeper) == 'S'; }));
  ASSERT_TRUE(ProcTest::wait_until([&] { return ProcTest::state_of(weird) == 'S'; }));

  auto table = PS::fast_parse_ps();
  const auto* s = find(table, sleeper);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->command, "zembra-sleeper 1000");  // trailing blanks removed
  EXPECT_EQ(s->uid, 0u);
  EXPECT_EQ(s->owner_name, "root");
  EXPECT_EQ(s->ppid, ::getpid());
  EXPECT_EQ(s->state_code, 'S');
  EXPECT_TRUE(s->has_stat);
  // These figures stay unset because the default options do not ask for them; the Filters test
  // does.
  EXPECT_FALSE(s->mem || s->cpu || s->elapsed);

  const auto* w = find(table, weird);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->state_code, 'S');
  EXPECT_EQ(w->ppid, ::getpid());
  EXPECT_EQ(w->command, odd + " 1000");

  // No command line: the stat name, framed.
  const auto* z = find(table, zombie);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(z->command, "[true]");
  EXPECT_EQ(z->state_code, 'Z');
  ::unlink(odd.c_str());
}

TEST(ProcessTable, Filters) {
  Procs procs;
  pid_t a = procs.argv("/bin/sleep", {"sleep", "1000"});
  wait_exec(a, "sleep");

  PS::Options self;
  self.exclude_self = true;
  auto t = PS::fast_parse_ps(self);
  EXPECT_EQ(find(t, ::getpid()), nullptr);
  EXPECT_NE(find(t, a), nullptr);

  PS::Options one;
  one.want_pid = a;
  t = PS::fast_parse_ps(one);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].pid, a);

  PS::Options other_owner;
  // The empty result rests on no process of the system running under this uid.
  other_owner.want_uid = 4242;
  EXPECT_TRUE(PS::fast_parse_ps(other_owner).empty());
  PS::Options root_owner;
  root_owner.want_uid = 0;  // uid 0 filters too
  EXPECT_NE(find(PS::fast_parse_ps(root_owner), a), nullptr);

  // Below the reserved pids, exclude_kernel leaves a process out.
  pid_t saved = PS::RESERVED_PIDS;
  // One above the pid is enough to make it reserved: with a = 900 the limit is 901.
  PS::RESERVED_PIDS = a + 1;
  PS::Options kernel;
  kernel.exclude_kernel = true;
  EXPECT_EQ(find(PS::fast_parse_ps(kernel), a), nullptr);
  // A failed EXPECT carries on, so the limit is restored even when the check above fails. An
  // ASSERT there could return early and leave the changed limit to later tests.
  PS::RESERVED_PIDS = saved;
  EXPECT_NE(find(PS::fast_parse_ps(kernel), a), nullptr);

  PS::Options stats;
  stats.want_pid = a;
  stats.memory_stats = stats.cpu_stats = stats.elapsed_stats = true;
  t = PS::fast_parse_ps(stats);
  ASSERT_EQ(t.size(), 1u);
  // The cpu figure is checked for presence alone, as a process that does nothing but sleep may
  // well show 0.
  ASSERT_TRUE(t[0].mem && t[0].cpu && t[0].elapsed);
  EXPECT_GT(*t[0].mem, 0.0);
  EXPECT_LT(*t[0].mem, 100.0);
  EXPECT_GE(*t[0].elapsed, 0.0);
  EXPECT_LT(*t[0].elapsed, 600.0);

  PS::Options bare;
  // skip_stat is accepted only together with skip_cmdline. The owner is still known, so it does
  // not depend on reading either file.
  bare.skip_stat = bare.skip_cmdline = true;
  bare.want_pid = a;
  t = PS::fast_parse_ps(bare);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_FALSE(t[0].has_stat);
  EXPECT_EQ(t[0].command, "");
  EXPECT_EQ(t[0].owner_name, "root");

  auto info = PS::get_pid_info(a);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->command, "sleep 1000");
  EXPECT_TRUE(info->mem && info->cpu && info->elapsed);
  ProcTest::kill_and_reap(a);
  // This needs the process reaped, since a zombie still has a record in the table.
  EXPECT_FALSE(PS::get_pid_info(a));
}

// A daemon that drops its privileges without a new exec is not dumpable:
// the kernel hands the files in its /proc directory to root, the directory
// itself keeps its user.  The record's owner is that user, whatever is read.
TEST(ProcessTable, TheOwnerOfAProcessThatDroppedItsPrivileges) {
  const uid_t nobody = 65534;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  // The read blocks until the child has dropped its privileges. If the child fails to do so it
  // exits without writing, and because the parent has closed its own write end the read returns 0
  // and the test fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  struct stat st{};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(child) + "/stat").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "the kernel did not make the process undumpable";
  // Both ways of reading are tried, because taking the owner from the stat file would give 0 here
  // and 65534 is right.
  for (bool skip_stat : {false, true}) {
    PS::Options o;
    o.want_pid = child;
    o.skip_stat = o.skip_cmdline = skip_stat;
    auto t = PS::fast_parse_ps(o);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].uid, nobody) << "skip_stat " << skip_stat;
    EXPECT_EQ(t[0].owner_name, std::to_string(nobody));
  }
  PS::Options by_owner;
  by_owner.want_uid = nobody;
  EXPECT_NE(find(PS::fast_parse_ps(by_owner), child), nullptr);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(ProcessTable, SkipStatConflictsAreRefusedInOrder) {
  // Each row removes the conflict that the row before was refused for, so the messages reveal the
  // order of the checks. The first row breaks all four rules and names exclude_kernel; the last
  // breaks only the one on skip_cmdline, which is false in every row.
  struct Case {
    bool kernel, cpu, elapsed, cmdline_skipped;
    std::string message;
  } cases[] = {
      {true, true, true, false, "exclude_kernel"},
      {false, true, true, false, "cpu_stats"},
      {false, false, true, false, "elapsed_stats"},
      {false, false, false, false, "skip_cmdline"},
  };
  for (const auto& c : cases) {
    PS::Options o;
    o.skip_stat = true;
    o.exclude_kernel = c.kernel;
    o.cpu_stats = c.cpu;
    o.elapsed_stats = c.elapsed;
    o.skip_cmdline = c.cmdline_skipped;
    try {
      PS::fast_parse_ps(o);
      ADD_FAILURE() << "no refusal for " << c.message;
    } catch (const Zembra::Exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(ProcessTable, WithoutProcTheFallbackFailsLoudly) {
  PS::READ_PROC = false;
  // An empty table would look like a system without processes, so both an unread and a missing
  // /proc have to throw. EXPECT_THROW carries on after a failure, which lets the settings be
  // restored below.
  EXPECT_THROW(PS::fast_parse_ps(), Zembra::Exception);
  PS::READ_PROC = true;
  std::string saved = PS::PROC_PATH;
  PS::PROC_PATH = "/nonexistent-proc";
  EXPECT_THROW(PS::fast_parse_ps(), Zembra::Exception);
  PS::PROC_PATH = saved;
}

TEST(ChildPids, LevelsInOrderAndEachOnce) {
  Procs procs;
  pid_t top = procs.fixture("children", {"zembra-tree"});
  std::vector<pid_t> kids;
  // Polls for the full count, since the ready name of the top process says nothing about its
  // grandchildren.
  ASSERT_TRUE(ProcTest::wait_until([&] {
    kids = PS::get_child_pids({top});
    return kids.size() == 4;
  })) << kids.size();
  // The two children come first, then the grandchildren.
  auto table = PS::fast_parse_ps();
  EXPECT_EQ(find(table, kids[0])->ppid, top);
  EXPECT_EQ(find(table, kids[1])->ppid, top);
  // Within a level the order follows the parents: the child of kids[0] comes before the child of
  // kids[1].
  EXPECT_EQ(find(table, kids[2])->ppid, kids[0]);
  EXPECT_EQ(find(table, kids[3])->ppid, kids[1]);
  // A given pid that descends from another given pid is listed once.
  auto twice = PS::get_child_pids({top, kids[0]});
  // kids[0] is both a starting pid and a child of `top`, and kids[2] can be reached from both. The
  // result is still the same four pids in the same order.
  EXPECT_EQ(twice, kids);
  EXPECT_TRUE(PS::get_child_pids({kids[3]}).empty());
}

TEST(PidsByName, ProgramScriptAndExecutableNames) {
  // All five run the same binary and differ only in the arguments they show. A name matches as the
  // base name of the program, as the script after perl's options, or in the login form "-zsshd:".
  // It does not match as a mere beginning ("zsshd-keygen") or as a later argument, since in the
  // last one the script is /opt/x.
  Procs procs;
  pid_t path = procs.fixture("pause", {"/usr/sbin/zsshd", "-D"});
  pid_t script = procs.fixture("pause", {"perl", "-w", "-T", "/opt/bin/zsshd", "--foreground"});
  pid_t login = procs.fixture("pause", {"-zsshd:", "root@pts/0"});
  pid_t other = procs.fixture("pause", {"zsshd-keygen"});
  pid_t not_script = procs.fixture("pause", {"perl", "/opt/x", "/opt/bin/zsshd"});
  for (pid_t p : {path, script, login, other, not_script}) ProcTest::wait_ready(p);

  auto found = PS::get_pids_by_name("zsshd");
  EXPECT_TRUE(contains(found, path));
  EXPECT_TRUE(contains(found, script));
  EXPECT_TRUE(contains(found, login));
  EXPECT_FALSE(contains(found, other));
  EXPECT_FALSE(contains(found, not_script));
  // Names match without regard to case; lists are alternatives.
  EXPECT_TRUE(contains(PS::get_pids_by_name("ZSSHD"), path));
  auto both = PS::get_pids_by_name(std::vector<std::string>{"zsshd-keygen", "nothing"});
  EXPECT_EQ(both, std::vector<pid_t>{other});
  // A compiled pattern is used as it is (a search, case-sensitive).
  EXPECT_TRUE(contains(PS::get_pids_by_name(Zembra::Pattern::compile("^zsshd-")), other));
  // The executable's own base name matches a single name exactly.
  auto by_exe = PS::get_pids_by_name("test_proc");
  EXPECT_TRUE(contains(by_exe, path));
  // In a fresh pid namespace the test itself may have a pid below the reserved limit, and the
  // search then leaves it out.
  EXPECT_TRUE(contains(by_exe, ::getpid()) || ::getpid() < PS::RESERVED_PIDS);

  // Nothing below the reserved pids.
  pid_t saved = PS::RESERVED_PIDS;
  // The limit lies above the highest of the three matching pids, so all of them become reserved.
  PS::RESERVED_PIDS = std::max({path, script, login}) + 1;
  EXPECT_TRUE(PS::get_pids_by_name("zsshd").empty());
  PS::RESERVED_PIDS = saved;

  // Name lists that match nothing, or the empty text, find nothing.
  EXPECT_TRUE(PS::get_pids_by_name(PS::NameSpec()).empty());
  EXPECT_TRUE(PS::get_pids_by_name("").empty());
  EXPECT_TRUE(PS::get_pids_by_name(Zembra::Pattern::compile("")).empty());
  // "x*" also matches where there is no x, so used as it stands it would pick out every process.
  EXPECT_TRUE(PS::get_pids_by_name(Zembra::Pattern::compile("x*")).empty());
}

TEST(PidsByName, AllowedOwners) {
  Procs procs;
  pid_t root_proc = procs.fixture("pause", {"zowner"});
  ASSERT_TRUE(ProcTest::wait_until([&] { return contains(PS::get_pids_by_name("zowner"), root_proc); }));
  EXPECT_TRUE(contains(PS::get_pids_by_name("zowner", std::vector<std::string>{"0"}), root_proc));
  EXPECT_TRUE(contains(PS::get_pids_by_name("zowner", std::vector<std::string>{"root"}), root_proc));
  EXPECT_TRUE(PS::get_pids_by_name("zowner", std::vector<std::string>{"65534"}).empty());
  // An account that does not exist matches no process.
  EXPECT_TRUE(PS::get_pids_by_name("zowner", std::vector<std::string>{"no-such-account"}).empty());

  // A process of another user, and a search made by that user asking for
  // root's processes: it still sees only its own.
  const std::string fixture = ProcTest::shared_fixture_path();
  // The path was worked out before this fork, while still root, since making the shared copy takes
  // rights that the child gives up.
  pid_t nobody_proc = ::fork();
  if (nobody_proc == 0) {
    if (::setresgid(65534, 65534, 65534) || ::setresuid(65534, 65534, 65534)) ::_exit(3);
    ::setenv(ProcTest::kFixtureEnv, "pause", 1);
    ::execl(fixture.c_str(), "zowner", (char*)nullptr);
    ::_exit(4);
  }
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  // The searcher may start only when this process is visible under its new owner, otherwise it
  // could find nothing and the test would fail by chance.
  ASSERT_TRUE(ProcTest::wait_until([&] { return contains(PS::get_pids_by_name("zowner", std::vector<std::string>{"65534"}), nobody_proc); }));
  pid_t searcher = ::fork();
  if (searcher == 0) {
    ::close(pipefd[0]);
    if (::setresgid(65534, 65534, 65534) || ::setresuid(65534, 65534, 65534)) ::_exit(3);
    // The search runs with the rights of uid 65534 but asks for uid 0; what it finds goes to the
    // parent as text, since a forked child cannot hand back a vector.
    auto got = PS::get_pids_by_name("zowner", std::vector<std::string>{"0"});
    std::string out;
    for (pid_t p : got) out += std::to_string(p) + " ";
    (void)!::write(pipefd[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(pipefd[1]);
  // The loop ends at end of file, which comes once the searcher has exited and because the
  // parent's own write end is closed. Reading before reaping keeps a long list from blocking the
  // searcher on a full pipe.
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  EXPECT_EQ(ProcTest::reap(searcher), 0);
  // Exactly one pid is expected, for example "812 ", so root's process of the same name must be
  // missing from the list.
  EXPECT_EQ(got, std::to_string(nobody_proc) + " ");
  // This process was forked by hand, so Procs does not know its pid and would not kill it.
  ProcTest::kill_and_reap(nobody_proc);
}

}  // namespace
