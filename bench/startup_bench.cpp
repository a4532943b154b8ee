// Start-up cost of qlix compared with `adb version`, in one run.
//
// Each benchmark starts the program as a child and waits for it. The ratios
// printed at the end are qlix's time over adb's; the goal is to stay within
// 1.5 times `adb version`.
#include <unistd.h>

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
void BM_QlixConfigList(benchmark::State& state) { run_child(state, {QLIX_BINARY, "config", "list"}); }
void BM_AdbVersion(benchmark::State& state) { run_child(state, {"adb", "version"}); }

BENCHMARK(BM_QlixHelp)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_QlixConfigList)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_AdbVersion)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qlix-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  g_config_dir = dir.string();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::filesystem::remove_all(dir);
  auto adb = reporter.times.find("BM_AdbVersion");
  if (adb == reporter.times.end() || adb->second <= 0) {
    std::cout << "adb version did not run; no ratios\n";
    return 0;
  }
  for (const char* name : {"BM_QlixHelp", "BM_QlixConfigList"}) {
    auto it = reporter.times.find(name);
    if (it != reporter.times.end()) {
      std::cout << name << " / BM_AdbVersion = " << it->second / adb->second << "\n";
    }
  }
  return 0;
}
