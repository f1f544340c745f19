// Canonical JSON encoding and strict decoding of a 1 MiB configuration-like
// document, against Python's json module (Debian's /usr/bin/python3, its C
// accelerator) on the same document in the same run.
//
//   cmake -S . -B build -DZEMBRA_BUILD_BENCH=ON && ninja -C build json_bench
//   tests/sandbox/sandbox -- build/bench/json_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include <fmt/format.h>

#include "data/json.h"

using Zembra::Data::Value;

namespace {

// The document ends at the first pass whose dump is at least 1048576 bytes, so its real size is a
// little larger; main prints the exact figure.
constexpr size_t kTargetSize = 1 << 20;
constexpr const char* kPython = "/usr/bin/python3";

// Flat key=value settings like the server configuration, per-user records
// with nested lists, and a few numbers, booleans and non-ASCII texts.
const std::string& document() {
  // Built on the first call and shared afterwards. main asks for its size before it runs the
  // benchmarks, so the slow construction falls outside the timed loops.
  static const std::string doc = [] {
    // The fixed seed gives the same number sequence in every run, so runs of one build measure the
    // same document.
    std::mt19937 rng(42);
    auto word = [&](size_t n) {
      std::string s;
      for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + rng() % 26);
      return s;
    };
    Value root = Value::object();
    root["settings"] = Value::object();
    root["users"] = Value::object();
    // Each pass dumps the whole tree again to learn its size, so the building cost grows much
    // faster than the document does.
    for (int i = 0; Zembra::JSON::Dump(root).size() < kTargetSize; ++i) {
      Value& settings = root["settings"];
      // The running number keeps the keys distinct even if the random words repeat: i = 3 and k =
      // 5 end the key in 65. Values have 0 to 39 letters, so empty strings occur too.
      for (int k = 0; k < 20; ++k) settings[fmt::format("{}_{}_{}", word(6), word(4), i * 20 + k)] = word(rng() % 40);
      Value u = Value::object();
      u["name"] = word(8);
      u["home"] = "/home/" + word(8);
      u["uid"] = static_cast<int>(1000 + i);
      // Dividing by 7 mostly gives fractions that do not terminate, so number formatting and
      // parsing work on many digits.
      u["quota"] = (rng() % 1000) / 7.0;
      u["active"] = (rng() % 2) == 0;
      u["gecos"] = "Caf\xc3\xa9 \xe2\x82\xac " + word(5);
      Value domains = Value::array();
      for (int d = 0; d < 4; ++d) domains.push_back(word(7) + ".example");
      u["domains"] = domains;
      root["users"][fmt::format("user{}", i)] = u;
    }
    return Zembra::JSON::canonical_dump(root);
  }();
  return doc;
}

void BM_CanonicalEncode(benchmark::State& state) {
  // Decoding happens once, ahead of the loop, so that only the encoding is timed.
  const Value v = Zembra::JSON::Load(document());
  size_t n = 0;
  for (auto _ : state) {
    std::string s = Zembra::JSON::canonical_dump(v);
    n = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_CanonicalEncode)->Unit(benchmark::kMillisecond);

void BM_StrictDecode(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    // The value is destroyed at the end of each iteration, so the time includes freeing the tree
    // as well as building it.
    Value v = Zembra::JSON::Load(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_StrictDecode)->Unit(benchmark::kMillisecond);

// Seconds per operation of Python's json on the same document: the best of
// several timed rounds, as ours are timed over many iterations.
std::map<std::string, double> python_seconds() {
  // mkstemp overwrites the X characters in place, so this must be a writable array; afterwards it
  // holds the real name, which the script opens and unlink removes.
  char path[] = "/tmp/json_bench.XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return {};
  const std::string& doc = document();
  if (::write(fd, doc.data(), doc.size()) != static_cast<ssize_t>(doc.size())) return {};
  ::close(fd);
  // The script stands between double quotes on a shell command line, so its text must use single
  // quotes only and hold no dollar sign, backquote or backslash. Each round times 20 calls, hence
  // the division by n: a best round of 0.4 s gives 0.02 s per call.
  const std::string script = fmt::format(
      "import json, timeit\n"
      "text = open('{}', encoding='utf-8').read()\n"
      "obj = json.loads(text)\n"
      "n = 20\n"
      "enc = min(timeit.repeat(lambda: json.dumps(obj, sort_keys=True, separators=(',', ':'), "
      "ensure_ascii=False), number=n, repeat=5)) / n\n"
      "dec = min(timeit.repeat(lambda: json.loads(text), number=n, repeat=5)) / n\n"
      "print('encode', enc)\nprint('decode', dec)\n",
      path);
  const std::string cmd = fmt::format("{} -c \"{}\"", kPython, script);
  std::map<std::string, double> out;
  // When the command cannot be started or prints nothing usable, the map stays empty and main
  // leaves out the comparison rows.
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    // One byte more than the 31 characters the scan format admits, for the terminating null.
    char name[32];
    double secs;
    while (std::fscanf(p, "%31s %lf", name, &secs) == 2) out[name] = secs;
    ::pclose(p);
  }
  ::unlink(path);
  return out;
}

class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The adjusted time comes in the unit the benchmark was registered with. Dividing by 1000 is
    // right because both use milliseconds: 25 becomes 0.025 s. A benchmark added with another unit
    // would need its own factor.
    for (const auto& r : runs) seconds[r.benchmark_name()] = r.GetAdjustedRealTime() / 1e3;  // ms -> s
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const double mb = document().size() / 1e6;
  Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  // Python runs after our benchmarks have finished, so the two do not compete for the processor.
  const auto py = python_seconds();
  std::printf("\ndocument: %zu bytes\n", document().size());
  std::printf("%-18s %12s %12s %8s\n", "operation", "ours MB/s", "python MB/s", "ratio");
  const std::pair<const char*, const char*> rows[] = {{"BM_CanonicalEncode", "encode"},
                                                      {"BM_StrictDecode", "decode"}};
  for (const auto& [ours, theirs] : rows) {
    auto o = rec.seconds.find(ours);
    auto t = py.find(theirs);
    // A row needs both times; a benchmark filtered out on the command line, or a missing Python
    // result, drops it.
    if (o == rec.seconds.end() || t == py.end()) continue;
    // The ratio is Python's time over ours, so above 1 means ours is faster. For 1.05 MB, 0.005 s
    // against 0.01 s prints 210.0, 105.0 and 2.00x.
    std::printf("%-18s %12.1f %12.1f %7.2fx\n", ours, mb / o->second, mb / t->second, t->second / o->second);
  }
  benchmark::Shutdown();
  return 0;
}
