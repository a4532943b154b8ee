// The API-reference index build on a generated 5 MB reference, against one
// memchr pass over the same text (the floor of any scan of it). Prints the
// ratio of their CPU times and the peak memory one build adds.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstring>
#include <iostream>
#include <string>

#include "core/api_refs/api_refs.h"
#include "ratio_reporter.h"

namespace {

namespace ar = qlix_lib::core::api_refs;

// Pages of classes with property, method and event groups, in the shape of
// a real reference, until the text reaches `bytes`.
std::string generate_reference(std::size_t bytes) {
  std::string out = "Generated reference for the index benchmark.\n\n";
  for (int page = 0; out.size() < bytes; ++page) {
    const std::string cls = "SampleComponent" + std::to_string(page);
    out += "# " + cls + " Class\n\nA component that keeps the pose of a tracked object and reports changes.\n\n";
    out += "## Properties\n\n";
    for (int m = 0; m < 4; ++m) {
      out += "### float TrackingValue" + std::to_string(m) + "\n\npublic float TrackingValue" + std::to_string(m) +
             " { get; set; }\nThe smoothed value of channel " + std::to_string(m) + " in metres per second.\n\n";
    }
    out += "## Member Functions\n\n";
    for (int m = 0; m < 4; ++m) {
      out += "### bool TryGetPose" + std::to_string(m) + "(out Pose pose, Space space)\n\nReturns the latest pose of " +
             cls + " in the given space; false while tracking is lost.\n\n";
    }
    out += "## Events\n\n### Action<" + cls + "> WhenTrackingLost\n\nRaised when the object leaves the view.\n\n";
  }
  return out;
}

const std::string& text() {
  static const std::string t = generate_reference(5u << 20);
  return t;
}

void BM_BuildIndex(benchmark::State& state) {
  for (auto _ : state) {
    auto index = ar::build_index(ar::ApiRefEngine::Unity, text());
    benchmark::DoNotOptimize(index);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text().size()));
}
BENCHMARK(BM_BuildIndex)->Unit(benchmark::kMillisecond);

void BM_MemchrPass(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t lines = 0;
    const char* p = text().data();
    const char* end = p + text().size();
    while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) != nullptr) {
      ++lines;
      ++p;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text().size()));
}
BENCHMARK(BM_MemchrPass)->Unit(benchmark::kMillisecond);

long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  // Peak memory first, before the benchmarks raise the high-water mark.
  const long before = peak_rss_kib();
  std::size_t entries = 0;
  {
    auto index = ar::build_index(ar::ApiRefEngine::Unity, text());
    entries = index ? index->docs.size() : 0;
  }
  const long after = peak_rss_kib();
  std::cout << "reference: " << text().size() << " bytes, " << entries << " entries\n"
            << "peak memory of one build: " << (after - before) / 1024.0 << " MiB above the "
            << before / 1024.0 << " MiB already in use\n";
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto a = reporter.cpu_times.find("BM_BuildIndex");
  const auto b = reporter.cpu_times.find("BM_MemchrPass");
  if (a != reporter.cpu_times.end() && b != reporter.cpu_times.end() && b->second > 0) {
    std::cout << "ratio BM_BuildIndex / BM_MemchrPass = " << a->second / b->second << "\n";
  }
  return 0;
}
