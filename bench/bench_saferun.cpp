// Running /bin/true through the program runner against a bare posix_spawn
// and waitpid loop, measured in the same run; the figure is the ratio of
// the two times per run.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include "saferun/object.h"
#include "saferun/simple.h"

extern "C" char** environ;

namespace {

void BM_BarePosixSpawn(benchmark::State& state) {
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    int status;
    ::waitpid(pid, &status, 0);
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_BarePosixSpawn)->UseRealTime();

void BM_Runner(benchmark::State& state) {
  for (auto _ : state) {
    Zembra::SafeRun::Object r({.program = "/bin/true"});
    benchmark::DoNotOptimize(r.CHILD_ERROR());
  }
}
BENCHMARK(BM_Runner)->UseRealTime();

void BM_RunnerForkPath(benchmark::State& state) {
  for (auto _ : state) {
    Zembra::SafeRun::Object r({.program = "/bin/true", .before_exec = [] {}});
    benchmark::DoNotOptimize(r.CHILD_ERROR());
  }
}
BENCHMARK(BM_RunnerForkPath)->UseRealTime();

void BM_Saferun(benchmark::State& state) {
  for (auto _ : state) {
    auto out = Zembra::SafeRun::Simple::saferun({"/bin/true"});
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Saferun)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
