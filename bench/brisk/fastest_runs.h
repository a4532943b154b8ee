// What the compressor's benchmarks share: each case runs several
// repetitions, interleaved in random order with the other cases', and the
// ratio tables use the fastest repetition's CPU time. On a shared machine the
// minimum is the steadiest figure, CPU time leaves out the spells another
// process holds the core (every run here is single-threaded), and the
// interleaving lets ours and the peer's meet the same quiet and busy spells
// instead of one after the other.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace brisk_bench {

inline double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// Registers a case with the repetitions and the "min" statistic the ratio
// tables read (--benchmark_repetitions on the command line overrides).
template <class... Args>
benchmark::internal::Benchmark* register_case(const std::string& name, Args&&... args) {
  return benchmark::RegisterBenchmark(name.c_str(), std::forward<Args>(args)...)
      ->Repetitions(5)
      ->ComputeStatistics("min", fastest)
      ->DisplayAggregatesOnly(true);
}

// A run's case name: the registered name with its arguments, without the
// repetition or statistic suffixes.
inline std::string case_name(const benchmark::BenchmarkReporter::Run& r) {
  std::string name = r.run_name.function_name;
  if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
  return name;
}

// Keeps the fastest repetition's CPU time of each case, by the case's name
// (arguments included, without the repetition suffixes).
class FastestReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "min") {
        times_[case_name(r)] = r.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The case's fastest time, 0 when it didn't run (filtered out or failed).
  double time(const std::string& name) const {
    const auto it = times_.find(name);
    return it == times_.end() ? 0.0 : it->second;
  }

 private:
  std::map<std::string, double> times_;
};

// The command line with random interleaving turned on, unless it already
// says whether to interleave.
inline std::vector<char*> interleaved_args(int argc, char** argv) {
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> args(argv, argv + argc);
  if (std::none_of(args.begin(), args.end(), [](const char* a) {
        return std::strncmp(a, "--benchmark_enable_random_interleaving", 38) == 0;
      })) {
    args.insert(args.begin() + 1, interleave);
  }
  return args;
}

}  // namespace brisk_bench
