/*
 * Checks callback handles, value observers that drop equal values, an atomic mirror of an
 * observer, and LazyInit under racing threads. A call to setValue only starts a change, so the
 * tests call settle() before they compare what it caused. The first run of a callback is the
 * exception, as it happens inside addCallback.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "drosk/memory/LazyInit.h"
#include "drosk/observer/Observer.h"

namespace drosk::observer {
namespace {

using observer_detail::ObserverManager;

void settle() { ObserverManager::waitForAllUpdates(); }

TEST(CallbackHandleTest, RunsAtOnceThenOnEveryChangeAndNeverAfterCancel) {
  SimpleObservable<int> input(1);
  std::mutex m;
  std::vector<int> seen;
  auto observer = input.getObserver();
  auto handle = observer.addCallback([&](const Snapshot<int>& s) {
    std::lock_guard g(m);
    seen.push_back(*s);
  });
  {
    std::lock_guard g(m);
    EXPECT_EQ(seen, std::vector<int>{1});  // before addCallback returned
  }
  // Each change is settled before the next one, so that each value gets a run of its own and the
  // list is exact.
  input.setValue(2);
  settle();
  input.setValue(3);
  settle();
  handle.cancel();
  input.setValue(4);
  settle();
  handle.cancel();  // a second cancel does nothing
  std::lock_guard g(m);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

TEST(CallbackHandleTest, DestroyedHandleStopsItsCallbackWhileChangesRace) {
  // The callback touches an object that dies right after its handle: a
  // run after the handle is gone would be a use after free.
  SimpleObservable<int> input(0);
  auto observer = input.getObserver();
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    for (int i = 1; !stop.load(); ++i) input.setValue(i);
  });
  for (int round = 0; round < 200; ++round) {
    auto counter = std::make_unique<std::atomic<int>>(0);
    {
      auto handle = observer.addCallback([c = counter.get()](const Snapshot<int>&) { c->fetch_add(1); });
    }
    // Destroying the handle has to wait for a callback in progress. If it did not, the count could
    // still rise between the two reads, or a late run could touch the counter after the reset
    // below.
    const int after = counter->load();
    std::this_thread::yield();
    ASSERT_EQ(counter->load(), after);
    counter.reset();
  }
  stop = true;
  changer.join();
  settle();
}

TEST(CallbackHandleTest, FirstRunExceptionPropagatesLaterOnesKeepTheSubscription) {
  SimpleObservable<int> input(0);
  auto observer = input.getObserver();
  // The first run happens in the caller's thread of control, so its exception leaves addCallback
  // and no handle is returned.
  EXPECT_THROW(observer.addCallback([](const Snapshot<int>&) { throw std::runtime_error("first"); }),
               std::runtime_error);
  std::atomic<int> runs{0};
  auto handle = observer.addCallback([&](const Snapshot<int>& s) {
    ++runs;
    if (*s == 1) throw std::runtime_error("later");
  });
  input.setValue(1);
  settle();
  input.setValue(2);
  settle();
  // The runs are for 0, 1 and 2. The one for 1 is counted before it throws, and the one for 2
  // shows that the subscription survived.
  EXPECT_EQ(runs.load(), 3);
}

TEST(CallbackHandleTest, ObserversReadInsideTheCallbackAreNotInputs) {
  SimpleObservable<int> watched(0);
  SimpleObservable<int> other(0);
  auto watchedObserver = watched.getObserver();
  auto otherObserver = other.getObserver();
  std::atomic<int> runs{0};
  auto handle = watchedObserver.addCallback([&](const Snapshot<int>&) {
    (void)*otherObserver;
    ++runs;
  });
  other.setValue(1);
  settle();
  EXPECT_EQ(runs.load(), 1);
  watched.setValue(1);
  settle();
  EXPECT_EQ(runs.load(), 2);
}

TEST(ValueObserverTest, EqualValuesKeepTheSnapshotAndWakeNobody) {
  SimpleObservable<int> input(1);
  auto raw = input.getObserver();
  // The function runs again for each change of raw, but a result equal to the last is dropped: 1
  // and 3 both give 1, so the snapshot pointer stays the same, while 4 gives 0 and replaces it.
  auto parity = makeValueObserver([raw] { return **raw % 2; });
  std::atomic<int> callbacks{0};
  auto handle = parity.addCallback([&](const Snapshot<int>&) { ++callbacks; });
  const auto* before = parity.getSnapshot().get();
  input.setValue(3);  // same parity
  settle();
  EXPECT_EQ(parity.getSnapshot().get(), before);
  EXPECT_EQ(callbacks.load(), 1);
  input.setValue(4);
  settle();
  EXPECT_EQ(**parity, 0);
  EXPECT_NE(parity.getSnapshot().get(), before);
  EXPECT_EQ(callbacks.load(), 2);
}

TEST(ReadOptimizedAtomicObserverTest, MirrorsTheValueAfterTheChangeSpreads) {
  SimpleObservable<bool> flag(false);
  SimpleObservable<long long> limit(10);
  {
    ReadOptimizedAtomicObserver<bool> fast(flag.getObserver());
    ReadOptimizedAtomicObserver<long long> fastLimit(limit.getObserver());
    EXPECT_FALSE(*fast);
    EXPECT_EQ(*fastLimit, 10);
    flag.setValue(true);
    // This value needs more than 32 bits, so a mirror that cut it short would be noticed.
    limit.setValue(1LL << 40);
    settle();
    EXPECT_TRUE(*fast);
    EXPECT_EQ(*fastLimit, 1LL << 40);
  }
  // Changes after the mirror is gone reach nothing.
  flag.setValue(false);
  limit.setValue(1);
  settle();
}

TEST(LazyInitRaceTest, RacingFirstCallersBuildOnceAndSeeOneValue) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 50; ++round) {
    LazyInit<std::vector<int>> lazy;
    std::atomic<int> builds{0};
    std::atomic<int> failures{0};
    // Releases all eight threads together, so that their first calls overlap.
    std::barrier start(kThreads);
    std::vector<const std::vector<int>*> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (;;) {
          try {
            seen[t] = &lazy.try_emplace_with([&] {
              // The first attempt fails; the slot stays empty for the next.
              if (failures.fetch_add(1) == 0) throw std::runtime_error("first attempt");
              builds.fetch_add(1);
              return std::vector<int>{1, 2, 3};
            });
            return;
          } catch (const std::runtime_error&) {
          }
        }
      });
    for (auto& t : threads) t.join();
    ASSERT_EQ(builds.load(), 1);
    // This counter goes up on each run of the builder, not just on the failed one: the first run
    // throws, the second builds, and the other threads get the finished value without running it.
    ASSERT_EQ(failures.load(), 2);
    for (auto* p : seen) ASSERT_EQ(p, seen[0]);
    ASSERT_EQ(*seen[0], (std::vector<int>{1, 2, 3}));
  }
}

}  // namespace
}  // namespace drosk::observer
