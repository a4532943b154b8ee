// What a fork() costs the parent, from the call to its return there (the
// child ends at once), with the library's fork handlers and fork-aware
// locks in place: with 0, 1,000, 10,000 and 50,000 fork-aware locks listed
// and no other thread; then, with 1,000 listed, beside one thread that
// churns a part of the library that takes those locks all the time. Each
// row prints the median, the 99th percentile and the largest of its forks,
// and how often a fork found a short lock busy or went on without one.
//
// Not a test: it prints figures. Run it on a quiet machine; forks beside a
// churning thread vary with how the two threads meet.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "drosk/Singleton.h"
#include "drosk/compression/CompressionContextPoolSingletons.h"
#include "drosk/logging/LogCategory.h"
#include "drosk/logging/LoggerRegistry.h"
#include "drosk/memory/CoreAllocator.h"
#include "drosk/synchronization/ForkAwareMutex.h"
#include "drosk/system/AtFork.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Row {
  std::string name;
  std::size_t listed;
  std::vector<double> ms;
  std::size_t busy;
  std::size_t givenUp;
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Forks `n` times; each child ends at once with _exit. Only the parent's
// fork() call is timed; the child is reaped outside the timing.
Row forks(const std::string& name, int n) {
  Row row{name, drosk::detail::ForkAwareLock::liveCount(), {}, 0, 0};
  const auto busyBefore = drosk::detail::ForkAwareLock::forkRetries();
  const auto givenUpBefore = drosk::detail::ForkAwareLock::forkLocksGivenUp();
  for (int i = 0; i < n; ++i) {
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    const auto end = Clock::now();
    if (pid < 0) {
      std::perror("fork");
      std::exit(1);
    }
    if (pid == 0) ::_exit(0);
    row.ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  row.busy = drosk::detail::ForkAwareLock::forkRetries() - busyBefore;
  row.givenUp = drosk::detail::ForkAwareLock::forkLocksGivenUp() - givenUpBefore;
  return row;
}

void print(const Row& r) {
  std::printf("%-34s %8zu %6zu %10.3f %10.3f %10.3f %8zu %6zu\n", r.name.c_str(), r.listed, r.ms.size(),
              percentile(r.ms, 0.5), percentile(r.ms, 0.99), *std::max_element(r.ms.begin(), r.ms.end()), r.busy,
              r.givenUp);
  std::fflush(stdout);
}

// A thread that runs `step` in a loop until the row is done.
class Churner {
 public:
  explicit Churner(std::function<void(long)> step)
      : thread_([this, step = std::move(step)] {
          for (long i = 0; !stop_.load(std::memory_order_relaxed); ++i) {
            step(i);
            rounds_.fetch_add(1, std::memory_order_relaxed);
          }
        }) {
    while (rounds_.load() < 100) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Churner() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> rounds_{0};
  std::thread thread_;
};

struct BenchRegistry {};

}  // namespace

int main() {
  std::printf("fork() in the parent, in milliseconds\n");
  std::printf("%-34s %8s %6s %10s %10s %10s %8s %6s\n", "case", "listed", "forks", "median", "p99", "max", "busy",
              "gaveup");
  // The library's own locks, made before any row.
  (void)drosk::LoggerRegistry::get().getCategory("bench.fork");
  auto& registry = drosk::SingletonRegistry::singleton<BenchRegistry>();
  registry.addToShutdownLog("start");
  { auto c = drosk::compression::contexts::getBRISK_Compressor(); }
  drosk::stripeFree(drosk::stripeMalloc(64, 1, 0));

  std::vector<std::unique_ptr<drosk::ShortForkAwareSharedMutex>> locks;
  const auto base = drosk::detail::ForkAwareLock::liveCount();
  for (std::size_t target : {std::size_t{0}, std::size_t{1000}, std::size_t{10000}, std::size_t{50000}}) {
    while (locks.size() < target) locks.push_back(std::make_unique<drosk::ShortForkAwareSharedMutex>());
    print(forks("locks added: " + std::to_string(target) + " (+" + std::to_string(base) + " own)",
                target >= 50000 ? 100 : 300));
  }
  locks.resize(1000);

  const int n = 300;
  {
    Churner churn([](long i) {
      (void)drosk::LoggerRegistry::get().getCategory("bench.fork.made." + std::to_string(i % 64));
    });
    print(forks("beside category lookups", n));
  }
  {
    Churner churn([](long) { auto c = drosk::compression::contexts::getBRISK_Compressor(); });
    print(forks("beside context pool take/return", n));
  }
  {
    Churner churn([](long i) {
      void* p = drosk::stripeMalloc(std::size_t(16 + (i % 8) * 16), 4, std::size_t(i % 4));
      drosk::stripeFree(p);
    });
    print(forks("beside the core allocator", n));
  }
  {
    // In bursts, so that the log (which only grows) stays small.
    Churner churn([&registry](long i) {
      registry.addToShutdownLog("a line of the shutdown log");
      if (i % 16 == 15) std::this_thread::sleep_for(std::chrono::microseconds(100));
    });
    print(forks("beside shutdown log appends", n));
  }
  {
    // A new category every 10 microseconds or so: each lists locks of its
    // own, and the categories are never freed (so this row comes last).
    Churner churn([](long i) {
      (void)drosk::LoggerRegistry::get().getCategory("bench.fork.made." + std::to_string(i));
      std::this_thread::sleep_for(std::chrono::microseconds(10));
    });
    print(forks("beside category making", n));
  }
  std::printf("listed: fork-aware locks alive at the row's start (the library's own included); busy: short locks found taken (once per lock\n"
              "and attempt); gaveup: locks a fork went on without after waiting %lld ms in all\n",
              static_cast<long long>(drosk::detail::ForkAwareLock::kShortHoldWait.count()));
  return 0;
}
