// The shared mutex under load for a bounded time: readers that hold their
// deferred slots long enough for a writer to take them over, and the two
// everyday users of the mutex, observers and a registry's singletons. A
// watcher samples the state word throughout: its shared count must never
// read fewer holds than none, which would wrap it to a count of nearly
// 2^21 readers. Built with assertions (as in the sanitizer tree) the mutex
// checks each release itself as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "drosk/Singleton.h"
#include "drosk/observer/Observer.h"
#include "drosk/synchronization/SharedMutex.h"

namespace drosk {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRunFor = std::chrono::milliseconds(1500);

// Samples the shared count of a mutex until stopped; a count at or above
// 2^20 readers can only be a count that went below zero.
template <class Mutex>
class CountWatcher {
 public:
  explicit CountWatcher(const Mutex& m)
      : thread_([this, &m] {
          while (!stop_.load(std::memory_order_relaxed)) {
            const auto count = m.stateWord() / Mutex::kSharedCountUnit;
            if (count >= (1u << 20)) wrapped_.store(true);
          }
        }) {}
  ~CountWatcher() { finish(); }
  bool finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return !wrapped_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> wrapped_{false};
  std::thread thread_;
};

void spinFor(std::chrono::microseconds d) {
  const auto end = Clock::now() + d;
  while (Clock::now() < end) {
  }
}

// Readers in every shared mode hold their locks past the writer's spin, so
// the writer takes their deferred slots into the count while they release.
template <class Mutex>
void readersReleaseWhileTheWriterTakesTheirSlots() {
  Mutex m;
  std::atomic<bool> stop{false};
  std::atomic<int> writers{0};
  std::atomic<bool> overlap{false};
  std::uint64_t guarded = 0;
  CountWatcher<Mutex> watcher(m);
  std::vector<std::thread> threads;
  const unsigned readers = std::max(4u, std::min(12u, std::thread::hardware_concurrency()));
  for (unsigned t = 0; t < readers; ++t) {
    threads.emplace_back([&, t] {
      for (unsigned i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        const auto hold = std::chrono::microseconds((i + t) % 2 == 0 ? 100 : 1);
        switch ((i + t) % 3) {
          case 0: {
            SharedMutexToken token;
            m.lock_shared(token);
            if (writers.load() != 0) overlap = true;
            spinFor(hold);
            m.unlock_shared(token);
            break;
          }
          case 1: {
            m.lock_shared();
            if (writers.load() != 0) overlap = true;
            spinFor(hold);
            m.unlock_shared();
            break;
          }
          default: {
            std::shared_lock<Mutex> lock(m);
            if (writers.load() != 0) overlap = true;
            spinFor(hold);
          }
        }
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      m.lock();
      if (writers.fetch_add(1) != 0) overlap = true;
      ++guarded;
      writers.fetch_sub(1);
      m.unlock();
      if (m.try_lock()) {
        ++guarded;
        m.unlock();
      }
    }
  });
  std::this_thread::sleep_for(kRunFor);
  stop = true;
  for (auto& th : threads) th.join();
  EXPECT_TRUE(watcher.finish()) << "the shared count went below zero";
  EXPECT_FALSE(overlap.load());
  EXPECT_GT(guarded, 0u);
  EXPECT_EQ(m.stateWord() & ~Mutex::kDeferAllowed, 0u);
  for (std::uint32_t i = 0; i < Mutex::getMaxDeferredReaders(); ++i)
    EXPECT_NE(Mutex::slotValue(i) & ~std::uint64_t{1}, m.tokenfulSlotValue()) << "slot " << i;
}

TEST(SharedMutexStressTest, WriterPriorityFoldsDeferredReadersWithoutLosingCount) {
  readersReleaseWhileTheWriterTakesTheirSlots<SharedMutex>();
}
TEST(SharedMutexStressTest, ReaderPriorityFoldsDeferredReadersWithoutLosingCount) {
  readersReleaseWhileTheWriterTakesTheirSlots<SharedMutexReaderPriority>();
}

// One thread sets an observable that a derived observer follows, another
// waits for all updates, each in a loop.
TEST(SharedMutexStressTest, ObserverSetterAndWaiterInLoops) {
  observer::SimpleObservable<int> base(0);
  auto input = base.getObserver();
  auto derived = observer::makeObserver([input] { return **input + 1; });
  std::atomic<bool> stop{false};
  std::thread setter([&] {
    for (int i = 1; !stop.load(std::memory_order_relaxed); ++i) base.setValue(i);
  });
  std::thread waiter([&] {
    while (!stop.load(std::memory_order_relaxed)) observer_detail::ObserverManager::waitForAllUpdates();
  });
  std::this_thread::sleep_for(kRunFor);
  stop = true;
  setter.join();
  waiter.join();
  base.setValue(-5);
  observer_detail::ObserverManager::waitForAllUpdates();
  EXPECT_EQ(**derived, -4);
}

struct StressRegistry {};
struct Counter {
  std::atomic<int> uses{0};
};
Singleton<Counter, detail::DefaultTag, StressRegistry> gFirst;
struct SecondTag {};
Singleton<Counter, SecondTag, StressRegistry> gSecond;

// Two threads reach a private registry's singletons in a loop.
TEST(SharedMutexStressTest, TwoThreadsTryGetOfAPrivateRegistry) {
  SingletonRegistry::singleton<StressRegistry>().finishRegistration();
  std::atomic<bool> stop{false};
  std::atomic<bool> missing{false};
  auto body = [&] {
    while (!stop.load(std::memory_order_relaxed)) {
      auto a = gFirst.try_get();
      auto b = gSecond.try_get();
      if (!a || !b) {
        missing = true;
        return;
      }
      a->uses.fetch_add(1, std::memory_order_relaxed);
    }
  };
  std::thread one(body), two(body);
  std::this_thread::sleep_for(kRunFor);
  stop = true;
  one.join();
  two.join();
  EXPECT_FALSE(missing.load());
  EXPECT_GT(gFirst.try_get()->uses.load(), 0);
}

}  // namespace
}  // namespace drosk
