// The console reporter of the benchmarks, keeping what each run measured so
// that main() can print ratios between them.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> times;      // mean real time, by function name
  std::map<std::string, double> cpu_times;  // mean CPU time, by function name
  std::map<std::string, double> rates;      // bytes per second, by full benchmark name

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // Function names without the "/iterations:N" and other suffixes.
      const std::string full = r.benchmark_name();
      const std::string name = full.substr(0, full.find('/'));
      if (!r.error_occurred) {
        times[name] = r.GetAdjustedRealTime();
        cpu_times[name] = r.GetAdjustedCPUTime();
      }
      if (auto it = r.counters.find("bytes_per_second"); it != r.counters.end()) rates[full] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};
