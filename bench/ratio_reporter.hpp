#pragma once
// Keeps each benchmark's time per iteration (real time, or CPU time when
// asked), so that a benchmark can print its ratios to a reference measured
// in the same run. With
// --benchmark_repetitions the median of the repetitions is kept (on a shared,
// noisy machine add --benchmark_enable_random_interleaving=true).
#include <benchmark/benchmark.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace qz_bench {

// Console output as usual, plus each benchmark's adjusted time.
class RealTimeReporter : public benchmark::ConsoleReporter {
 public:
  explicit RealTimeReporter(bool cpu_time = false) : cpu_time_(cpu_time) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      const std::string name = r.run_name.str();
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        times[name] = time_of(r);
        medians_.insert(name);
      } else if (r.run_type == Run::RT_Iteration && !medians_.contains(name)) {
        times[name] = time_of(r);
      }
    }
  }
  std::map<std::string, double> times;

 private:
  double time_of(const Run& r) const { return cpu_time_ ? r.GetAdjustedCPUTime() : r.GetAdjustedRealTime(); }
  bool cpu_time_;
  std::set<std::string> medians_;
};

}  // namespace qz_bench
