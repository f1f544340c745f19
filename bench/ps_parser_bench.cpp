// The process-table reader against ps on the same table in the same run.
//
// Starts 2,000 fixture processes (sleep with two arguments), then times
// one full table read through Zembra::PsParser::fast_parse_ps and one run of
//   ps -eo pid,ppid,uid,stat,etimes,args
// (its output read and dropped), and prints the ratio of the two.  Run it
// inside the throwaway root:
//   tests/sandbox/sandbox -- build/bench/ps_parser_bench
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "proc/ps_parser.h"
#include "ratio_reporter.h"

extern char** environ;

namespace {

constexpr int kFixtures = 2000;
std::vector<pid_t> fixtures;

pid_t spawn(const char* path, std::vector<std::string> argv, int out_fd = -1) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  pid_t pid = -1;
  if (::posix_spawn(&pid, path, &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void start_fixtures() {
  for (int i = 0; i < kFixtures; ++i) {
    pid_t p = spawn("/bin/sleep", {"sleep", "3600", std::to_string(i)});
    if (p > 0) fixtures.push_back(p);
  }
  // Let every exec finish, so both readers see the same settled table.
  for (int tries = 0; tries < 200; ++tries) {
    int ready = 0;
    for (auto& r : Zembra::PsParser::fast_parse_ps())
      if (r.command.rfind("sleep 3600 ", 0) == 0 && r.state_code == 'S') ++ready;
    if (ready >= static_cast<int>(fixtures.size())) break;
    ::usleep(20000);
  }
}

void BM_fast_parse_ps(benchmark::State& state) {
  size_t n = 0;
  for (auto _ : state) {
    auto table = Zembra::PsParser::fast_parse_ps();
    n = table.size();
    benchmark::DoNotOptimize(table);
  }
  state.counters["processes"] = static_cast<double>(n);
}
BENCHMARK(BM_fast_parse_ps)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The parts of a read: without the command lines, and owners alone.
void BM_fast_parse_ps_skip_cmdline(benchmark::State& state) {
  Zembra::PsParser::Options o;
  o.skip_cmdline = true;
  for (auto _ : state) benchmark::DoNotOptimize(Zembra::PsParser::fast_parse_ps(o));
}
BENCHMARK(BM_fast_parse_ps_skip_cmdline)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_fast_parse_ps_owners_only(benchmark::State& state) {
  Zembra::PsParser::Options o;
  o.skip_cmdline = o.skip_stat = true;
  for (auto _ : state) benchmark::DoNotOptimize(Zembra::PsParser::fast_parse_ps(o));
}
BENCHMARK(BM_fast_parse_ps_owners_only)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_ps_command(benchmark::State& state) {
  for (auto _ : state) {
    int fds[2];
    if (::pipe(fds) != 0) state.SkipWithError("pipe");
    pid_t p = spawn("/bin/ps", {"ps", "-eo", "pid,ppid,uid,stat,etimes,args"}, fds[1]);
    ::close(fds[1]);
    char buf[65536];
    while (::read(fds[0], buf, sizeof buf) > 0) {
    }
    ::close(fds[0]);
    ::waitpid(p, nullptr, 0);
  }
}
BENCHMARK(BM_ps_command)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_get_pids_by_name(benchmark::State& state) {
  for (auto _ : state) {
    auto pids = Zembra::PsParser::get_pids_by_name("no-such-program");
    benchmark::DoNotOptimize(pids);
  }
}
BENCHMARK(BM_get_pids_by_name)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  start_fixtures();
  std::printf("fixture processes: %zu\n", fixtures.size());
  Bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double ratio = reporter.ratio("BM_fast_parse_ps", "BM_ps_command");
  if (ratio >= 0) std::printf("ratio fast_parse_ps / ps: %.3f (aim: below 0.3)\n", ratio);
  for (pid_t p : fixtures) ::kill(p, SIGKILL);
  for (pid_t p : fixtures) ::waitpid(p, nullptr, 0);
  benchmark::Shutdown();
  return 0;
}
