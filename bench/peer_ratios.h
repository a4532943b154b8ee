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
#include <set>
#include <string>
#include <utility>
#include <vector>

class PeerRatioReporter : public benchmark::ConsoleReporter {
 public:
  // Which time the ratios compare: wall-clock time, or (for single-threaded
  // cases on a shared machine, where a preempted run's wall-clock time says
  // more about the neighbours than about the code) the process's CPU time.
  enum class Clock { real, cpu };

  explicit PeerRatioReporter(std::string ours, std::string separator = "/", Clock clock = Clock::real)
      : ours_(std::move(ours)), separator_(std::move(separator)), clock_(clock) {}

  // A case run with repetitions is compared by its median; the single runs
  // arrive first and the median replaces them.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const double t = clock_ == Clock::cpu ? r.GetAdjustedCPUTime() : r.GetAdjustedRealTime();
      if (r.run_type == Run::RT_Iteration && !medians_.count(r.benchmark_name())) {
        times_[r.benchmark_name()] = t;
      } else if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        times_[r.run_name.str()] = t;
        medians_.insert(r.run_name.str());
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    std::printf("\nratios (peer time / %s time%s; above 1: %s is faster)\n", ours_.c_str(),
                clock_ == Clock::cpu ? ", CPU time" : "", ours_.c_str());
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
  Clock clock_;
  std::map<std::string, double> times_;
  std::set<std::string> medians_;
};

// Runs the registered benchmarks and prints the ratios after them.
inline void run_benchmarks_with_ratios(int& argc, char** argv, PeerRatioReporter& reporter) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
}
