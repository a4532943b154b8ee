// The console reporter of the benchmarks, keeping what each run measured so
// that main() can print ratios between them.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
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

  // Prints "ours / peer = time ratio" for each pair both of whose runs were
  // measured, the names padded to the widest of each column.
  void print_time_ratios(std::initializer_list<std::pair<const char*, const char*>> pairs) {
    int ours_width = 0, peer_width = 0;
    for (const auto& [ours, peer] : pairs) {
      ours_width = std::max(ours_width, static_cast<int>(std::string(ours).size()));
      peer_width = std::max(peer_width, static_cast<int>(std::string(peer).size()));
    }
    std::printf("\nTime ratios (below 1: ours is faster)\n");
    for (const auto& [ours, peer] : pairs) {
      const auto a = times.find(ours), b = times.find(peer);
      if (a != times.end() && b != times.end())
        std::printf("%-*s / %-*s = %.2f\n", ours_width, ours, peer_width, peer, a->second / b->second);
    }
  }
};
