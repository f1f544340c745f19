// The secret masking of stack traces and log lines on long lines.
//
// Times Zembra::Carp::sanitize_longmess on one sensitive line of 1 MB (a
// key word, then many escaped quotes in a string that never closes, the
// case that made the old pattern-based masking quadratic) and on a 1 MB
// line of many short quoted strings, and, as the peer, one PCRE2 search of
// a word that is not there through the same 1 MB line: a single pass of the
// same pattern engine.  It prints the ratio of each masking to the peer, and
// the ratio of the 1 MB masking to the 256 KB one (about 4 when the masking
// is linear in the line length, about 16 when it is quadratic).  It also
// masks a line of 1.5 MB on which the key search reaches its match limit.
// Each benchmark first checks that its line comes out masked as it must.  Run it
// inside the throwaway root:
//   tests/sandbox/sandbox -- build/bench/carp_mask_bench
#include <benchmark/benchmark.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <map>
#include <string>

#include "errors/carp.h"
#include "ratio_reporter.h"

namespace {

constexpr size_t kMiB = 1024 * 1024;

// "db_password => '" followed by escaped quotes up to `size` bytes.
std::string unclosed_line(size_t size) {
  std::string s = "\tat Zembra::Db::connect(db_password => '";
  while (s.size() < size) s += "\\'";
  return s;
}

// "password => 'x', 'x', ..." up to `size` bytes.
std::string many_strings_line(size_t size) {
  std::string s = "\tat Zembra::Db::connect(password => ";
  while (s.size() < size) s += "'x\\'y', ";
  return s;
}

// "aaa...a_password => 'x'" of `size` bytes: the key search reaches its
// match limit before the key.
std::string past_match_limit_line(size_t size) { return std::string(size, 'a') + "_password => 'x'"; }

// Times the masking of `line`; a run whose line does not come out as
// `expected` is an error, not a time.
void mask(benchmark::State& state, const std::string& line, const std::string& expected) {
  if (Zembra::Carp::sanitize_longmess(line) != expected + "\n") {
    state.SkipWithError("the line did not come out masked");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(Zembra::Carp::sanitize_longmess(line));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(line.size()));
}

// The expected masking of many_strings_line: every string masked.
std::string many_strings_masked(size_t size) {
  std::string s = "\tat Zembra::Db::connect(password => ";
  std::string m = "\tat Zembra::Db::connect(password => ";
  while (s.size() < size) {
    s += "'x\\'y', ";
    m += std::string(Zembra::Carp::kMask) + ", ";
  }
  return m;
}

// A string that never closes masks nothing: the line stays as it is.
void BM_mask_unclosed_256k(benchmark::State& state) {
  mask(state, unclosed_line(kMiB / 4), unclosed_line(kMiB / 4));
}
void BM_mask_unclosed_1m(benchmark::State& state) { mask(state, unclosed_line(kMiB), unclosed_line(kMiB)); }
void BM_mask_many_strings_1m(benchmark::State& state) {
  mask(state, many_strings_line(kMiB), many_strings_masked(kMiB));
}
void BM_mask_past_match_limit(benchmark::State& state) {
  mask(state, past_match_limit_line(kMiB * 3 / 2),
       std::string(kMiB * 3 / 2, 'a') + "_password => " + std::string(Zembra::Carp::kMask));
}
BENCHMARK(BM_mask_unclosed_256k)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_mask_unclosed_1m)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_mask_many_strings_1m)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_mask_past_match_limit)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// The peer: one search of an absent word through the same line.
void BM_peer_pcre2_scan_1m(benchmark::State& state) {
  const std::string line = unclosed_line(kMiB);
  int err = 0;
  PCRE2_SIZE off = 0;
  const char* word = "absentword";
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(word), PCRE2_ZERO_TERMINATED, 0, &err, &off, nullptr);
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
  for (auto _ : state) {
    int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(), 0, 0, md, nullptr);
    benchmark::DoNotOptimize(rc);
  }
  pcre2_match_data_free(md);
  pcre2_code_free(re);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(line.size()));
}
BENCHMARK(BM_peer_pcre2_scan_1m)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* a, const char* b) { return reporter.ratio(a, b); };
  std::printf("ratio mask(unclosed, 1 MB) / peer scan: %.2f\n", ratio("BM_mask_unclosed_1m", "BM_peer_pcre2_scan_1m"));
  std::printf("ratio mask(many strings, 1 MB) / peer scan: %.2f\n",
              ratio("BM_mask_many_strings_1m", "BM_peer_pcre2_scan_1m"));
  std::printf("ratio mask 1 MB / 256 KB: %.2f (linear: about 4; quadratic: about 16)\n",
              ratio("BM_mask_unclosed_1m", "BM_mask_unclosed_256k"));
  benchmark::Shutdown();
  return 0;
}
