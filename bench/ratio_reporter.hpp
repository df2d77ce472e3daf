// The console reporter that also keeps each benchmark's real time per iteration (in the
// benchmark's own unit), so a benchmark can print its ratio to an anchor measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace zz::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (!r.error_occurred) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The time of the first benchmark whose name begins with `prefix`; 0 when none ran.
  double time_of(const char* prefix) const {
    for (const auto& [name, t] : times_) {
      if (name.rfind(prefix, 0) == 0) return t;
    }
    return 0.0;
  }
  std::map<std::string, double> times_;
};

}  // namespace zz::bench
