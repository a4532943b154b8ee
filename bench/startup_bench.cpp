// Start-up cost of qlix compared with `adb version`, in one run.
//
// Each benchmark starts the program as a child and waits for it. The ratios
// printed at the end are qlix's time over adb's; the goal is to stay within
// `adb version`'s time (a ratio of at most 1.0). With QLIX_BASELINE_BINARY
// set to another qlix, the interleaved rounds time it beside this one.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "utils/subprocess.h"
#include "ratio_reporter.h"

namespace {

using qlix_lib::utils::RunOptions;
using qlix_lib::utils::Subprocess;

std::string g_config_dir;

void run_child(benchmark::State& state, const std::vector<std::string>& argv) {
  RunOptions options;
  options.env["QLIX_CONFIG_DIR"] = g_config_dir;
  options.env["QLIX_DISABLE_TELEMETRY"] = "1";
  for (auto _ : state) {
    auto result = Subprocess::run(argv, options);
    if (!result || !result->status.success()) {
      state.SkipWithError(("could not run " + argv[0]).c_str());
      return;
    }
  }
}

void BM_QlixHelp(benchmark::State& state) { run_child(state, {QLIX_BINARY, "--help"}); }
void BM_QlixVersion(benchmark::State& state) { run_child(state, {QLIX_BINARY, "--version"}); }
void BM_QlixConfigList(benchmark::State& state) { run_child(state, {QLIX_BINARY, "config", "list"}); }
void BM_AdbVersion(benchmark::State& state) { run_child(state, {"adb", "version"}); }

BENCHMARK(BM_QlixHelp)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_QlixVersion)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_QlixConfigList)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_AdbVersion)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// The same commands once more, interleaved round by round (each round in a
// rotated order), so that a machine busy with other work weighs on all of
// them alike; the minimum and the median of each are compared with adb's.
void interleaved(int rounds) {
  std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
      {"adb version", {"adb", "version"}},
      {"qlix --help", {QLIX_BINARY, "--help"}},
      {"qlix --version", {QLIX_BINARY, "--version"}},
      {"qlix config list", {QLIX_BINARY, "config", "list"}},
  };
  // Another build of qlix (an earlier one, say) in the same rounds, so that
  // a change is measured before and after on one machine state.
  if (const char* other = std::getenv("QLIX_BASELINE_BINARY"); other != nullptr && *other != '\0') {
    commands.push_back({"baseline --help", {other, "--help"}});
    commands.push_back({"baseline --version", {other, "--version"}});
    commands.push_back({"baseline config list", {other, "config", "list"}});
  }
  RunOptions options;
  options.env["QLIX_CONFIG_DIR"] = g_config_dir;
  options.env["QLIX_DISABLE_TELEMETRY"] = "1";
  std::vector<std::vector<double>> ms(commands.size());
  for (int round = 0; round < rounds; ++round) {
    for (size_t k = 0; k < commands.size(); ++k) {
      const size_t i = (k + static_cast<size_t>(round)) % commands.size();
      const auto t0 = std::chrono::steady_clock::now();
      auto result = Subprocess::run(commands[i].second, options);
      if (!result || !result->status.success()) {
        std::cout << "could not run " << commands[i].first << "; no interleaved ratios\n";
        return;
      }
      ms[i].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  for (auto& v : ms) std::sort(v.begin(), v.end());
  auto min_of = [&](size_t i) { return ms[i].front(); };
  auto median_of = [&](size_t i) { return ms[i][ms[i].size() / 2]; };
  std::printf("\ninterleaved, %d rounds (goal: ratio <= 1.0):\n", rounds);
  for (size_t i = 0; i < commands.size(); ++i) {
    std::printf("  %-22s min %6.2f ms  median %6.2f ms", commands[i].first.c_str(), min_of(i), median_of(i));
    if (i > 0) std::printf("   ratio min %.2f  median %.2f", min_of(i) / min_of(0), median_of(i) / median_of(0));
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qlix-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  g_config_dir = dir.string();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  interleaved(200);
  std::filesystem::remove_all(dir);
  auto adb = reporter.times.find("BM_AdbVersion");
  if (adb == reporter.times.end() || adb->second <= 0) {
    std::cout << "adb version did not run; no ratios\n";
    return 0;
  }
  for (const char* name : {"BM_QlixHelp", "BM_QlixVersion", "BM_QlixConfigList"}) {
    auto it = reporter.times.find(name);
    if (it != reporter.times.end()) {
      std::cout << name << " / BM_AdbVersion = " << it->second / adb->second << "\n";
    }
  }
  return 0;
}
