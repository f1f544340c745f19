#include <gtest/gtest.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <fstream>

#include "config/load_user_domains_count.h"
#include "data/json.h"
#include "errors/exception.h"
#include "saferun/fork_sync.h"
#include "saferun/ionice.h"
#include "config/maxmem.h"
#include "config/rlimit.h"
#include "saferun/sys_rlimit.h"
#include "saferun/fixture.h"
#include "support/child_wait.h"

namespace Zembra {
namespace {

using Value = Data::Value;
using Sys::Rlimit::RLIMIT_INFINITY;
constexpr uint64_t MiB = 1048576;

// AddressSanitizer reserves terabytes of address space for its shadow memory
// when a program starts: under a finite address-space or data limit the
// program cannot map anything more, so a child that sets one fails at random
// in the sanitizer build.  The ordinary build runs these tests.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_UNDER_ADDRESS_SANITIZER() \
  GTEST_SKIP() << "a finite address-space limit and AddressSanitizer exclude each other"
#else
#define SKIP_UNDER_ADDRESS_SANITIZER() (void)0
#endif

// Limits are changed in a child of ours, so this process keeps its own.  The
// child sends back what BODY answered and the limits it was left with; the
// parent asserts on both.
struct ChildLimits {
  int64_t answer = -1;
  std::map<std::string, std::pair<uint64_t, uint64_t>> limits;
};
ChildLimits in_child(std::function<int()> body) {
  ChildLimits out;
  ForkSync f([&body]() {
    Value::Array rows;
    rows.emplace_back(body());
    for (const auto& [name, lim] : Rlimit::get_current_rlimits()) {
      Value::Array row;
      row.emplace_back(name);
      row.emplace_back(static_cast<unsigned long long>(lim.first));
      row.emplace_back(static_cast<unsigned long long>(lim.second));
      rows.emplace_back(std::move(row));
    }
    return rows;
  });
  EXPECT_EQ(f.had_error(), 0) << f.exception();
  const auto& rows = f.return_values();
  if (rows.empty()) {
    ADD_FAILURE() << "the child sent nothing back";
    return out;
  }
  out.answer = rows[0].as_int();
  for (size_t i = 1; i < rows.size(); ++i)
    out.limits[rows[i][0].as_string()] = {rows[i][1].as_uint(), rows[i][2].as_uint()};
  return out;
}

class RlimitTest : public ::testing::Test {
 protected:
  void TearDown() override {
    Rlimit::config_source = saved_config_;
    Maxmem::domain_counter = saved_counter_;
  }
  void configure(std::map<std::string, std::string> cfg, long domains) {
    Rlimit::config_source = [cfg] { return cfg; };
    Maxmem::domain_counter = [domains] { return domains; };
  }
  decltype(Rlimit::config_source) saved_config_ = Rlimit::config_source;
  decltype(Maxmem::domain_counter) saved_counter_ = Maxmem::domain_counter;
};

TEST_F(RlimitTest, ConfiguredMemoryLimit) {
  SKIP_UNDER_ADDRESS_SANITIZER();
  struct Case {
    const char* name;
    std::map<std::string, std::string> cfg;
    long domains;
    uint64_t expected;  // bytes
  } cases[] = {
      {"absent, 25000 domains", {}, 25000, 12288 * MiB},
      {"zero", {{"maxmem", "0"}}, 10, RLIMIT_INFINITY},
      {"below the floor", {{"maxmem", "100"}}, 10, 4096 * MiB},
      {"above the floor", {{"maxmem", "8192.7"}}, 10, 8192 * MiB},
      {"negative", {{"maxmem", "-512"}}, 10, RLIMIT_INFINITY},
      {"not a number", {{"maxmem", "lots"}}, 10, RLIMIT_INFINITY},
      {"empty", {{"maxmem", ""}}, 10, RLIMIT_INFINITY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configure(c.cfg, c.domains);
    auto [bytes, core] = Rlimit::_get_server_setting_or_default();
    EXPECT_EQ(static_cast<uint64_t>(std::min(bytes, 18446744073709551615.0) ==
                                            18446744073709551615.0
                                        ? RLIMIT_INFINITY
                                        : static_cast<uint64_t>(bytes)),
              c.expected);
    auto child = in_child([] { return Rlimit::set_rlimit(); });
    EXPECT_EQ(child.answer, 1);
    for (const auto& res : Rlimit::MEMORY_RESOURCES) EXPECT_EQ(child.limits[res].first, c.expected) << res;
  }
  Maxmem::domain_counter = []() -> long { throw std::runtime_error("no count"); };
  EXPECT_EQ(Maxmem::minimum(), 4096);
}

TEST_F(RlimitTest, SoftAndHardLimitsAreSetTogether) {
  SKIP_UNDER_ADDRESS_SANITIZER();
  configure({{"maxmem", "4096"}}, 1);
  auto child = in_child([] {
    for (const char* r : {"AS", "DATA", "CORE"}) Sys::Rlimit::setrlimit(r, 1024 * MiB, RLIMIT_INFINITY);
    return Rlimit::set_rlimit();
  });
  EXPECT_EQ(child.answer, 1);
  auto& limits = child.limits;
  EXPECT_EQ(limits["AS"], std::make_pair(4096 * MiB, 4096 * MiB));
  EXPECT_EQ(limits["DATA"], std::make_pair(4096 * MiB, 4096 * MiB));
  EXPECT_EQ(limits["CORE"], std::make_pair(uint64_t{0}, uint64_t{0}));  // coredump off

  // maxmem 0: unlimited, soft and hard.  (Raising a lowered hard limit
  // needs CAP_SYS_RESOURCE, which the machine may withhold from the tests.)
  configure({{"maxmem", "0"}, {"coredump", "1"}}, 1);
  child = in_child([] {
    for (const char* r : {"AS", "DATA", "CORE"}) Sys::Rlimit::setrlimit(r, 1024 * MiB, RLIMIT_INFINITY);
    return Rlimit::set_rlimit();
  });
  EXPECT_EQ(child.answer, 1);
  EXPECT_EQ(limits["AS"], std::make_pair(RLIMIT_INFINITY, RLIMIT_INFINITY));
  EXPECT_EQ(limits["CORE"], std::make_pair(RLIMIT_INFINITY, RLIMIT_INFINITY));

  // Raising to a minimum puts both limits at it where either is below it;
  // limits already above it stay.
  child = in_child([] {
    Sys::Rlimit::setrlimit("AS", 1024 * MiB, RLIMIT_INFINITY);
    Sys::Rlimit::setrlimit("DATA", 3072 * MiB, 4096 * MiB);
    return Rlimit::set_min_rlimit(2048 * MiB);
  });
  EXPECT_EQ(child.answer, 1);
  EXPECT_EQ(limits["AS"], std::make_pair(2048 * MiB, 2048 * MiB));
  EXPECT_EQ(limits["DATA"], std::make_pair(3072 * MiB, 4096 * MiB));
}

// The limits as a program sees them that runs under them as an unprivileged
// account: it can neither read a higher hard limit nor raise its limits.
TEST_F(RlimitTest, AnUnprivilegedChildCannotRaiseTheLimits) {
  SKIP_UNDER_ADDRESS_SANITIZER();
  // The checkout may sit in a directory that nobody cannot enter.
  ::chmod("/tmp", 01777);
  char dir[] = "/tmp/rlimit-probe-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  ::chmod(dir, 0755);
  const std::string probe = std::string(dir) + "/rlimit_probe";
  std::filesystem::copy_file(Zembra::Test::fixture_path("rlimit_probe"), probe);
  ::chmod(probe.c_str(), 0755);

  configure({{"maxmem", "100"}, {"coredump", "0"}}, 10);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 1);
    // As the command does it: the limits as root, then the service's account.
    if (Rlimit::set_rlimit() != 1) ::_exit(3);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(4);
    ::execl(probe.c_str(), probe.c_str(), static_cast<char*>(nullptr));
    ::_exit(5);
  }
  ::close(out[1]);
  Zembra::Test::ChildOutput ran = Zembra::Test::read_and_reap(pid, out[0], -1, "the child that lowered its limits");
  const std::string& report = ran.out;
  ASSERT_FALSE(ran.killed_at_bound);
  EXPECT_EQ(ran.wait_status, 0);
  const std::string floor = std::to_string(4096 * MiB);
  EXPECT_EQ(report, "AS " + floor + " " + floor + " EPERM\n" +   //
                        "DATA " + floor + " " + floor + " EPERM\n" +  //
                        "CORE 0 0 EPERM\n");
  std::filesystem::remove_all(dir);
}

TEST_F(RlimitTest, RestoreSetsTheGoodEntriesAndReportsTheRest) {
  SKIP_UNDER_ADDRESS_SANITIZER();
  configure({}, 1);
  auto child = in_child([] {
    return Rlimit::restore_rlimits({{"AS", {3000 * MiB, RLIMIT_INFINITY}}, {"DATA", {1}}});
  });
  EXPECT_EQ(child.answer, 0);  // the DATA entry is no soft and hard pair
  EXPECT_EQ(child.limits["AS"], std::make_pair(3000 * MiB, RLIMIT_INFINITY));
}

TEST_F(RlimitTest, ResourceNamesAndOpenFiles) {
  EXPECT_EQ(Sys::Rlimit::getrlimit("NOFILE"), Sys::Rlimit::getrlimit("7"));
  EXPECT_THROW(Sys::Rlimit::getrlimit("nofile"), Exception);
  configure({}, 1);
  // The kernel's maximum comes from a file of ours, so that both outcomes
  // run on every machine: one at the hard limit (no privilege needed to
  // reach it) and one above it, asked by an account without privileges.
  const std::string saved_file = Rlimit::NR_OPEN_FILE;
  ::chmod("/tmp", 01777);
  char file[] = "/tmp/nr-open-XXXXXX";
  const int fd = ::mkstemp(file);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ::chmod(file, 0644);
  Rlimit::NR_OPEN_FILE = file;
  const uint64_t hard = Sys::Rlimit::getrlimit("NOFILE").second;
  ASSERT_GT(hard, 64u);
  // The soft limit, or -1 when the child could not lower it first.
  auto open_files_in_child = [](bool unprivileged) {
    ForkSync f([unprivileged] {
      Sys::Rlimit::setrlimit("NOFILE", 64, Sys::Rlimit::getrlimit("NOFILE").second);
      if (unprivileged && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                           ::setresuid(65534, 65534, 65534) != 0))
        throw std::runtime_error("the child could not become nobody");
      const int answer = Rlimit::set_open_files_to_maximum();
      auto [soft, hard] = Sys::Rlimit::getrlimit("NOFILE");
      return Value::Array{Value(answer), Value(static_cast<unsigned long long>(soft)),
                          Value(static_cast<unsigned long long>(hard))};
    });
    EXPECT_EQ(f.had_error(), 0) << f.exception();
    std::vector<uint64_t> out;
    for (const auto& v : f.return_values()) out.push_back(v.as_uint());
    return out;
  };

  std::ofstream(file) << hard << "\n";
  EXPECT_EQ(open_files_in_child(false), (std::vector<uint64_t>{1, hard, hard}));
  // Above the hard limit: refused without CAP_SYS_RESOURCE, reported, and
  // nothing changed.
  std::ofstream(file) << hard + 1000 << "\n";
  EXPECT_EQ(open_files_in_child(true), (std::vector<uint64_t>{0, 64, hard}));

  Rlimit::NR_OPEN_FILE = saved_file;
  ::unlink(file);
}

// A stand-in for the tool that records its arguments and, asked for the
// report of a process, answers "idle" (or fails while `no_report_` exists).
class IONiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(recorder_) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " << log_ << "\n"
                             << "if [ \"$1\" = -p ]; then\n"
                             << "  [ -e " << no_report_ << " ] && exit 1\n"
                             << "  echo idle\n"
                             << "fi\n";
    ::chmod(recorder_.c_str(), 0755);
    ::unlink(log_.c_str());
    ::unlink(no_report_.c_str());
    IONice::IONICE_PATH = recorder_;
  }
  void TearDown() override {
    IONice::IONICE_PATH.reset();
    ::unlink(no_report_.c_str());
  }
  std::string calls() {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string recorder_ = "/tmp/ionice-recorder";
  std::string log_ = "/tmp/ionice-calls";
  std::string no_report_ = "/tmp/ionice-no-report";
};

TEST_F(IONiceTest, ArgumentsOfTheTool) {
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(IONice::ionice("idle", "7"), 1);
  // Keeping the class: the current one is read and passed with the level;
  // the idle class takes no level.
  EXPECT_EQ(IONice::ionice("keep", "4"), 1);
  EXPECT_EQ(IONice::ionice("4", "1"), std::nullopt);
  EXPECT_EQ(IONice::ionice("2", "8"), std::nullopt);
  EXPECT_EQ(IONice::reset(), 1);
  EXPECT_EQ(calls(), "-c 3 -p " + pid + "\n-p " + pid + "\n-c 3 -p " + pid + "\n-c 2 -p " + pid + "\n");
  // A class that cannot be read is not guessed: nothing is set.
  ::unlink(log_.c_str());
  std::ofstream(no_report_) << "";
  EXPECT_EQ(IONice::ionice("0", "4"), 0);
  EXPECT_EQ(calls(), "-p " + pid + "\n");
}

TEST_F(IONiceTest, OnlyRootChangesTheClass) {
  ::chmod("/tmp", 01777);
  ForkSync f([] {
    if (::setresuid(65534, 65534, 65534) != 0) throw std::runtime_error("setresuid");
    return Value::Array{IONice::ionice("1", "3").value_or(-1), static_cast<long>(::getpid())};
  });
  ASSERT_EQ(f.return_values().size(), 2u) << f.exception();
  EXPECT_EQ(f.return_values()[0], Value(1));
  const std::string pid = f.return_values()[1].to_text();
  EXPECT_EQ(calls(), "-p " + pid + "\n-c 3 -p " + pid + "\n");
}

TEST(IONice, RealToolSetsAndReports) {
  ForkSync f([] {
    auto set = IONice::ionice("best-effort", "6");
    return Value::Array{set.value_or(-1), IONice::get_ionice().value_or("<none>")};
  });
  ASSERT_EQ(f.return_values().size(), 2u);
  EXPECT_EQ(f.return_values()[0], Value(1));
  EXPECT_EQ(f.return_values()[1], Value("best-effort: prio 6"));
}

// With the real tool: keeping the class (asked for, or because the caller
// is not root) leaves an idle process idle; the tool alone would make it
// best-effort.
TEST(IONice, RealToolKeepsTheClass) {
  ::chmod("/tmp", 01777);
  ForkSync f([] {
    Value::Array out;
    out.emplace_back(IONice::ionice("idle", "7").value_or(-1));
    out.emplace_back(IONice::ionice("keep", "4").value_or(-1));
    out.emplace_back(IONice::get_ionice().value_or("<none>"));
    if (::setresuid(65534, 65534, 65534) != 0) throw std::runtime_error("setresuid");
    out.emplace_back(IONice::ionice("best-effort", "3").value_or(-1));
    out.emplace_back(IONice::get_ionice().value_or("<none>"));
    return out;
  });
  ASSERT_EQ(f.return_values().size(), 5u) << f.exception();
  EXPECT_EQ(f.return_values()[0], Value(1));
  EXPECT_EQ(f.return_values()[1], Value(1));
  EXPECT_EQ(f.return_values()[2], Value("idle"));
  EXPECT_EQ(f.return_values()[3], Value(1));
  EXPECT_EQ(f.return_values()[4], Value("idle"));
}

}  // namespace
}  // namespace Zembra

namespace Zembra {
namespace {

TEST(Maxmem, FloorFromTheUserDomainsFile) {
  const std::string& path = Config::LoadUserDomains::Count::_userdomains();
  std::string saved;
  bool existed = false;
  if (std::ifstream in(path); in) {
    existed = true;
    saved.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    std::ofstream out(path);
    out << "*: nobody\n";
    for (int i = 0; i < 20001; ++i) out << "d" << i << ".example: user\n";
  }
  EXPECT_EQ(Maxmem::minimum(), 4096 * 3);
  if (existed)
    std::ofstream(path) << saved;
  else
    ::unlink(path.c_str());
}

}  // namespace
}  // namespace Zembra
