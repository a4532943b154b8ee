// The console reporter of the native libraries' benchmarks: it keeps each
// run's time per iteration and prints, for every peer, the ratio of its time
// to ours on the same case and arguments.
//
// Benchmark names read "<case><separator><impl>[/<arguments>]", for example
// "post/asio" against "post/drosk", or "Queue__mutex_deque/threads:4"
// against "Queue__drosk/threads:4" with the separator "__".
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

class PeerRatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit PeerRatioReporter(std::string ours, std::string separator = "/")
      : ours_(std::move(ours)), separator_(std::move(separator)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (!r.error_occurred && r.run_type == Run::RT_Iteration) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    std::printf("\nratios (peer time / %s time; above 1: %s is faster)\n", ours_.c_str(), ours_.c_str());
    for (const auto& [name, t] : times_) {
      const auto sep = name.find(separator_);
      if (sep == std::string::npos) continue;
      const auto impl_start = sep + separator_.size();
      const auto slash = name.find('/', impl_start);
      const std::string impl =
          name.substr(impl_start, slash == std::string::npos ? std::string::npos : slash - impl_start);
      if (impl == ours_) continue;
      const std::string suffix = slash == std::string::npos ? "" : name.substr(slash);
      const auto mine = times_.find(name.substr(0, sep) + separator_ + ours_ + suffix);
      if (mine == times_.end() || mine->second == 0) continue;
      std::printf("  %-44s %.2f\n", name.c_str(), t / mine->second);
    }
  }

 private:
  std::string ours_;
  std::string separator_;
  std::map<std::string, double> times_;
};

// Runs the registered benchmarks and prints the ratios after them.
inline void run_benchmarks_with_ratios(int& argc, char** argv, PeerRatioReporter& reporter) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
}
