// Reading observers, runtime flags and singletons against a plain relaxed
// atomic load (the floor) and a std::shared_ptr copy (what a reader holding
// a shared object would pay), on 1 and 4 threads, with ratios.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "../peer_ratios.h"
#include "drosk/Singleton.h"
#include "drosk/observer/Observer.h"
#include "drosk/observer/RuntimeFlag.h"

namespace {

// The sources hold 3 and nothing here changes them, so the loops time reads with no update in
// progress. Each function has one timed loop, the macro registers it for both thread counts, and
// main runs them all and hands the timings to the ratio reporter.
std::atomic<std::int64_t> gAtomic{3};
std::shared_ptr<const std::int64_t> gShared = std::make_shared<const std::int64_t>(3);

struct Instance {
  std::int64_t value = 3;
};
drosk::Singleton<Instance> gSingleton;

drosk::observer::Observer<std::int64_t>& observer() {
  // Allocated on first use and not deleted, so it takes no part in static destruction.
  // Initialising a local static is thread-safe, which matters when four benchmark threads enter
  // together.
  static auto* o = new drosk::observer::Observer<std::int64_t>(drosk::observer::makeObserver([] { return std::int64_t{3}; }));
  return *o;
}
drosk::observer::RuntimeFlag<std::int64_t>& flag() {
  static auto* f = new drosk::observer::RuntimeFlag<std::int64_t>("bench_flag", 3);
  return *f;
}

void atomic_load(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(gAtomic.load(std::memory_order_relaxed));
}
void shared_ptr_copy(benchmark::State& state) {
  for (auto _ : state) {
    // All threads copy the same pointer, so with four of them the reference count updates contend
    // for one cache line.
    auto copy = gShared;
    benchmark::DoNotOptimize(*copy);
  }
}
void observer_read(benchmark::State& state) {
  auto& o = observer();
  for (auto _ : state) {
    auto snapshot = *o;
    benchmark::DoNotOptimize(*snapshot);
  }
}
void flag_read(benchmark::State& state) {
  auto& f = flag();
  // One read ahead of the loop keeps any first-use cost out of the timing.
  f.get();
  for (auto _ : state) benchmark::DoNotOptimize(f.get());
}
void singleton_try_get(benchmark::State& state) {
  for (auto _ : state) {
    auto instance = gSingleton.try_get();
    benchmark::DoNotOptimize(instance->value);
  }
}

// Real time is used so that the multi-threaded runs are judged by elapsed time.
#define READ_BENCH(fn, name) BENCHMARK(fn)->Name(name)->Threads(1)->Threads(4)->UseRealTime()
READ_BENCH(observer_read, "observer_read/drosk");
READ_BENCH(atomic_load, "observer_read/atomic_load");
READ_BENCH(shared_ptr_copy, "observer_read/shared_ptr_copy");
READ_BENCH(flag_read, "flag_read/drosk");
READ_BENCH(atomic_load, "flag_read/atomic_load");
READ_BENCH(shared_ptr_copy, "flag_read/shared_ptr_copy");
READ_BENCH(singleton_try_get, "singleton_try_get/drosk");
READ_BENCH(atomic_load, "singleton_try_get/atomic_load");
READ_BENCH(shared_ptr_copy, "singleton_try_get/shared_ptr_copy");

}  // namespace

int main(int argc, char** argv) {
  PeerRatioReporter reporter("drosk");
  run_benchmarks_with_ratios(argc, argv, reporter);
  benchmark::Shutdown();
  return 0;
}
