// One run: a future continuation round trip (with allocations per stage)
// against std::promise/std::future and Boost.Thread futures; a baton
// post->wake across threads against std::binary_semaphore and
// atomic::wait; a fiber switch against raw Boost.Context; hazard-pointer
// protect and retire against an atomic load and a plain delete.
#define BOOST_THREAD_VERSION 5
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/context/detail/fcontext.hpp>
#include <boost/thread/future.hpp>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <new>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "drosk/fibers/FiberScheduler.h"
#include "drosk/futures/Future.h"
#include "drosk/synchronization/Baton.h"
#include "drosk/synchronization/HazardPointer.h"

// Allocation count of the calling thread.
namespace {
// Counts allocations through a replaced operator new, so the future benchmarks can read the
// counter before and after each round trip. The wake benchmarks share one ping-pong loop and
// differ only in how they post and wait. Results pass through a reporter that keeps one time per
// benchmark name, and main prints the ratios from it once the run is over.
thread_local std::uint64_t tAllocations = 0;
}
void* operator new(std::size_t n) {
  ++tAllocations;
  // A zero-byte request asks malloc for one byte, because malloc(0) may return null and would then
  // be taken for a failure.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The replacement pair allocates with malloc and frees with free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

// The per-stage figures divide by kStages + 1, counting the initial promise as a stage: 10
// allocations in an iteration would show as 10 / 5 = 2.
constexpr int kStages = 4;

// ---- future round trips: a promise and a chain of kStages continuations ----

void BM_Future_drosk(benchmark::State& state) {
  auto& inl = drosk::InlineExecutor::instance();
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    const auto before = tAllocations;
    drosk::Promise<int> p;
    // The inline executor makes the continuations run on the thread that sets the value.
    // setValue(1) therefore carries the value through the four stages, 1 to 5, and f.result() can
    // be read straight after it without waiting. It also keeps the chain's allocations on the
    // thread whose counter is read.
    auto f = p.getBareFuture().via(&inl);
    for (int i = 0; i < kStages; ++i)
      f = std::move(f).thenTryInline([](drosk::ExecutorKeepAlive<>&&, drosk::Try<int>&& t) { return *t + 1; });
    p.setValue(1);
    benchmark::DoNotOptimize(f.result().value());
    allocs += tAllocations - before;
  }
  state.counters["allocs_per_stage"] = double(allocs) / double(state.iterations()) / (kStages + 1);
}

void BM_Future_std(benchmark::State& state) {
  // The standard future has no continuations: each stage is a promise the
  // previous stage's value is moved into.
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    const auto before = tAllocations;
    std::promise<int> p;
    auto f = p.get_future();
    p.set_value(1);
    int v = f.get();
    for (int i = 0; i < kStages; ++i) {
      // A fresh promise per stage means a fresh shared state per stage. The value is set before
      // get() is called, so nothing blocks, and v ends at 5 as in the other chains.
      std::promise<int> q;
      auto g = q.get_future();
      q.set_value(v + 1);
      v = g.get();
    }
    benchmark::DoNotOptimize(v);
    allocs += tAllocations - before;
  }
  state.counters["allocs_per_stage"] = double(allocs) / double(state.iterations()) / (kStages + 1);
}

void BM_Future_boost(benchmark::State& state) {
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    const auto before = tAllocations;
    boost::promise<int> p;
    boost::future<int> f = p.get_future();
    for (int i = 0; i < kStages; ++i)
      f = f.then(boost::launch::sync, [](boost::future<int> x) { return x.get() + 1; });
    p.set_value(1);
    benchmark::DoNotOptimize(f.get());
    allocs += tAllocations - before;
  }
  state.counters["allocs_per_stage"] = double(allocs) / double(state.iterations()) / (kStages + 1);
}

// ---- post -> wake across two threads (ping-pong: two wakes per iteration) ----

template <class Ping>
void pingPong(benchmark::State& state, Ping& a, Ping& b, void (*post)(Ping&), void (*wait)(Ping&)) {
  // Strict alternation: the peer waits on a and posts b, while this thread posts a and waits on b.
  // Neither side posts an object again until the other has consumed the previous post, so wait
  // must also leave the object ready for the next round.
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    for (;;) {
      wait(a);
      if (stop.load(std::memory_order_acquire)) return;
      post(b);
    }
  });
  for (auto _ : state) {
    post(a);
    wait(b);
  }
  // The flag must be set before the last post. The peer looks at it only after waking from a, so
  // without that post it would stay blocked and join would not return.
  stop.store(true, std::memory_order_release);
  post(a);
  peer.join();
}

void BM_Wake_drosk_baton(benchmark::State& state) {
  drosk::Baton<> a, b;
  // The template argument is spelled out because Ping cannot be deduced from a lambda; once it is
  // fixed, the captureless lambdas convert to function pointers.
  pingPong<drosk::Baton<>>(
      state, a, b, [](drosk::Baton<>& x) { x.post(); },
      [](drosk::Baton<>& x) {
        x.wait();
        // Re-arms the baton for the next round. No post can slip in between wait and reset, since
        // the other side posts only after this one has answered.
        x.reset();
      });
}

void BM_Wake_binary_semaphore(benchmark::State& state) {
  // Acquire takes the count back to zero by itself, so no reset is needed, and the alternation
  // keeps the count within the maximum of 1.
  std::binary_semaphore a{0}, b{0};
  pingPong<std::binary_semaphore>(
      state, a, b, [](std::binary_semaphore& x) { x.release(); }, [](std::binary_semaphore& x) { x.acquire(); });
}

void BM_Wake_atomic_wait(benchmark::State& state) {
  std::atomic<int> a{0}, b{0};
  pingPong<std::atomic<int>>(
      state, a, b,
      [](std::atomic<int>& x) {
        x.store(1, std::memory_order_release);
        x.notify_one();
      },
      [](std::atomic<int>& x) {
        x.wait(0, std::memory_order_acquire);
        // Relaxed is enough here: this thread's next post on the other atomic is a release store,
        // which orders the reset before the partner's next store of 1.
        x.store(0, std::memory_order_relaxed);
      });
}

// ---- a switch into a fiber and back ----

struct NullController : drosk::fibers::LoopController {
  void setFiberScheduler(drosk::fibers::FiberScheduler*) override {}
  // Scheduling requests are ignored because the benchmark drives the scheduler by hand through
  // loopUntilNoReady.
  void schedule() override {}
  void scheduleThreadSafe() override {}
  bool isInLoopThread() const override { return true; }
};

void BM_Switch_drosk_fiber(benchmark::State& state) {
  drosk::fibers::FiberScheduler manager(std::make_unique<NullController>());
  manager.addTask([&] {
    // The timed loop itself runs inside the fiber, so creating the scheduler and the task is not
    // measured.
    for (auto _ : state) manager.runOnCallerStack([] {});  // out to the manager and back in
  });
  manager.loopUntilNoReady();
}

namespace bctx = boost::context::detail;
void BM_Switch_boost_context(benchmark::State& state) {
  std::vector<char> stack(64 * 1024);
  auto fn = [](bctx::transfer_t t) {
    // Each jump hands back the context that was left, which is where the next jump must go. The
    // loop does not end because a context function has no caller to return to.
    for (;;) t = bctx::jump_fcontext(t.fctx, nullptr);
  };
  // make_fcontext takes the top of the stack, hence the end of the vector. Each timed iteration is
  // two jumps, in and back.
  bctx::fcontext_t c = bctx::make_fcontext(stack.data() + stack.size(), stack.size(), fn);
  for (auto _ : state) c = bctx::jump_fcontext(c, nullptr).fctx;
}

// ---- hazard pointers ----

struct Node : drosk::hazard_obj_base<Node> {
  int v = 0;
};

void BM_Protect_hazard(benchmark::State& state) {
  std::atomic<Node*> src{new Node};
  auto hp = drosk::make_hazard_pointer();
  for (auto _ : state) {
    benchmark::DoNotOptimize(hp.protect(src)->v);
    // Clearing the protection belongs to the cost of one read, and it leaves nothing protected
    // when the node is retired below.
    hp.reset_protection();
  }
  src.load()->retire();
}

void BM_Protect_atomic_load(benchmark::State& state) {
  std::atomic<Node*> src{new Node};
  // Reading through the bare pointer is valid only because the node is deleted after the loop.
  for (auto _ : state) benchmark::DoNotOptimize(src.load(std::memory_order_acquire)->v);
  delete src.load();
}

void BM_Retire_hazard(benchmark::State& state) {
  // The allocation is timed here and in the plain delete benchmark, so both sides of the ratio
  // carry it.
  for (auto _ : state) (new Node)->retire();
}

void BM_Retire_delete(benchmark::State& state) {
  for (auto _ : state) {
    auto* n = new Node;
    // Lets the pointer escape, so that the new and delete pair cannot be optimised away.
    benchmark::DoNotOptimize(n);
    delete n;
  }
}

BENCHMARK(BM_Future_drosk);
BENCHMARK(BM_Future_std);
BENCHMARK(BM_Future_boost);
BENCHMARK(BM_Wake_drosk_baton)->UseRealTime();
BENCHMARK(BM_Wake_binary_semaphore)->UseRealTime();
BENCHMARK(BM_Wake_atomic_wait)->UseRealTime();
BENCHMARK(BM_Switch_drosk_fiber);
BENCHMARK(BM_Switch_boost_context);
BENCHMARK(BM_Protect_hazard);
BENCHMARK(BM_Protect_atomic_load);
BENCHMARK(BM_Retire_hazard);
BENCHMARK(BM_Retire_delete);

class Reporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> times;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      const std::string full = r.benchmark_name();
      // UseRealTime appends "/real_time" to a name, so the key stops at the first slash; a name
      // without one is kept whole. A later run with the same key replaces the earlier time.
      times[full.substr(0, full.find('/'))] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void ratio(const char* ours, const char* peer) const {
    auto a = times.find(ours), b = times.find(peer);
    // A pair is skipped silently when a command-line filter left either side out, and a zero time
    // is not divided by. With ours at 20 ns and the peer at 50 ns the line shows 2.50.
    if (a == times.end() || b == times.end() || a->second <= 0) return;
    std::printf("  %-26s vs %-26s %.2f\n", ours, peer, b->second / a->second);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nratios (peer time / drosk time; above 1: drosk is faster)\n");
  reporter.ratio("BM_Future_drosk", "BM_Future_std");
  reporter.ratio("BM_Future_drosk", "BM_Future_boost");
  reporter.ratio("BM_Wake_drosk_baton", "BM_Wake_binary_semaphore");
  reporter.ratio("BM_Wake_drosk_baton", "BM_Wake_atomic_wait");
  reporter.ratio("BM_Switch_drosk_fiber", "BM_Switch_boost_context");
  reporter.ratio("BM_Protect_hazard", "BM_Protect_atomic_load");
  reporter.ratio("BM_Retire_hazard", "BM_Retire_delete");
  benchmark::Shutdown();
  return 0;
}
