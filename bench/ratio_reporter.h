// The console reporter of the benchmarks that print ratios: it keeps the
// real time per iteration of each benchmark, by name without its arguments,
// so that main() can divide ours by the peer measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace Bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> times;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      std::string name = r.benchmark_name();
      times[name.substr(0, name.find('/'))] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The time of `a` over the time of `b`; -1 when either did not run.
  double ratio(const std::string& a, const std::string& b) const {
    auto ta = times.find(a);
    auto tb = times.find(b);
    return ta != times.end() && tb != times.end() && tb->second > 0 ? ta->second / tb->second : -1.0;
  }
};

}  // namespace Bench
