// A fork returns in the parent whatever the other threads of the process
// do at that moment: wait on a lock the fork lets go, make objects that
// carry fork-aware locks, append to a table under a short lock, or stop
// for good in the middle of a short section (or a fork handler waits for
// such a thread). And a fork's own holds cost
// the same for every lock, however many are listed.
//
// Each case runs in a death test's own process (a fresh one: the futex
// table, the lock list and the registries start as a program starts),
// under an alarm, so that a fork that never returns fails the case instead
// of hanging the run.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "drosk/Singleton.h"
#include "drosk/logging/AsyncLogWriter.h"
#include "drosk/logging/LogCategory.h"
#include "drosk/logging/LoggerRegistry.h"
#include "drosk/observer/Observable.h"
#include "drosk/observer/Observer.h"
#include "drosk/observer/detail/ObserverManager.h"
#include "drosk/synchronization/ForkAwareMutex.h"
#include "drosk/synchronization/Synchronized.h"
#include "drosk/system/AtFork.h"
#include "ForkTestSupport.h"

// The children of a threaded parent here run briefly and end by _exit();
// the race detector refuses a threaded parent's fork by default.
DROSK_FORK_TEST_SANITIZER_OPTIONS()

namespace drosk {
namespace {
// Counts down on a thread that is to stop in one of its allocations: at
// zero that allocation stops the thread for good (see operator new below).
thread_local int tStopAtAllocation = 0;
// On a thread that is to stop in an allocation of this size (none: 0).
thread_local std::size_t tStopAtSize = 0;
// On a thread that is to stop when a hash table lets go of its old
// buckets for bigger ones, while tStopAtRehash: the nodes are in the new
// buckets, the table still points at the old. Such a thread notes, from
// tNoteGrowth on, each allocation bigger than any before it (a table's
// buckets only grow) and the one it outgrew: the new and the old buckets.
struct Allocation {
  void* p = nullptr;
  std::size_t n = 0;
};
thread_local bool tNoteGrowth = false;
thread_local bool tStopAtRehash = false;
thread_local Allocation tBiggest, tOutgrown;
std::atomic<bool> gStopped{false};
[[noreturn, maybe_unused]] void stopHereForGood() {
  gStopped = true;
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
}  // namespace
}  // namespace drosk

// The thread sanitizer's runtime owns operator new: there no thread stops
// in an allocation, and those cases are skipped.
#define DROSK_BOUND_STOPS (!DROSK_TEST_SANITIZER_OWNS_NEW)

#if DROSK_BOUND_STOPS
DROSK_TEST_REPLACE_OPERATOR_NEW_AND_DELETE(
    if ((drosk::tStopAtAllocation > 0 && --drosk::tStopAtAllocation == 0) ||
        (drosk::tStopAtSize != 0 && n == drosk::tStopAtSize)) drosk::stopHereForGood(),
    if (drosk::tNoteGrowth && n > drosk::tBiggest.n) {
      drosk::tOutgrown = drosk::tBiggest;
      drosk::tBiggest.p = p;
      drosk::tBiggest.n = n;
    },
    if (drosk::tStopAtRehash && p != nullptr && p == drosk::tOutgrown.p) drosk::stopHereForGood())
#endif

namespace drosk {
namespace {

using namespace std::chrono_literals;
using test::awaitInParent;
using test::childFails;
using test::kAddressSanitizer;
using test::kThreadSanitizer;
using test::reap;

[[noreturn]] void caseFails(const char* what) {
  std::fprintf(stderr, "case parent: %s\n", what);
  std::fflush(stderr);
  std::_Exit(1);
}

// Starts a thread that runs `take` and then never leaves it; returns once
// the thread has taken it.
template <class Take>
void holdForGood(Take take, const char* what) {
  std::atomic<bool> in{false};
  std::thread([&in, take] {
    take();
    in = true;
    for (;;) std::this_thread::sleep_for(1s);  // never leaves the section
  }).detach();
  awaitInParent([&] { return in.load(); }, what);
}

// Forks `forks` times from the calling thread with the plain system call
// (the hooks run through pthread_atfork); each child runs `child` and ends
// with _exit(0). Every fork must return, every child must end with 0.
template <class Child>
void forkRepeatedly(int forks, Child&& child) {
  for (int i = 0; i < forks; ++i) {
    const pid_t pid = ::fork();
    if (pid < 0) caseFails("fork failed");
    if (pid == 0) {
      alarm(60);
      child();
      std::_Exit(0);
    }
    const int code = reap(pid, 90s);
    if (code != 0) {
      std::fprintf(stderr, "fork %d: the child ended with %d\n", i, code);
      std::_Exit(1);
    }
  }
}

// ---- A waiter woken by the fork's own release ----
//
// The fork takes every short lock shared and lets go of it in the parent
// step, with the lock list held; a thread that began to wait for such a
// lock during the fork is woken there. Many listed locks make the walk
// long enough that the waiter always starts its wait inside it; its lock
// is the newest, so the walk takes it first.

[[noreturn]] void runWaiterWokenByTheForkCase() {
  alarm(120);
  for (int i = 0; i < 20000; ++i) (void)new ShortForkAwareSharedMutex();  // listed for the whole case
  static ShortForkAwareSharedMutex contended;
  std::atomic<bool> stop{false};
  std::atomic<long> rounds{0};
  std::thread writer([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      contended.lock();
      contended.unlock();
      rounds.fetch_add(1, std::memory_order_relaxed);
    }
  });
  awaitInParent([&] { return rounds.load() > 100; }, "the writer never ran");
  forkRepeatedly(5, [] {
    contended.lock();
    contended.unlock();
  });
  stop = true;
  writer.join();
  std::_Exit(0);
}

TEST(ForkBoundDeathTest, AWaiterWokenByTheForksReleaseDoesNotHangTheParent) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runWaiterWokenByTheForkCase(), ::testing::ExitedWithCode(0), "");
}

// ---- Forks beside a thread that churns the library's tables ----

enum class Churn { CategoryMaking, CategoryMakingWithPauses, ShutdownLogAppending };

struct ChurnRegistry {};
SingletonRegistry& churnRegistry() { return SingletonRegistry::singleton<ChurnRegistry>(); }

void churnOnce(Churn kind, long i) {
  switch (kind) {
    case Churn::CategoryMaking:
      (void)LoggerRegistry::get().getCategory("drosk.fork.bound.c" + std::to_string(i));
      return;
    case Churn::CategoryMakingWithPauses:
      (void)LoggerRegistry::get().getCategory("drosk.fork.bound.p" + std::to_string(i));
      std::this_thread::sleep_for(10us);
      return;
    case Churn::ShutdownLogAppending:
      churnRegistry().addToShutdownLog("a line of the shutdown log");
      return;
  }
}

[[noreturn]] void runChurnCase(Churn kind) {
  alarm(240);
  std::atomic<bool> stop{false};
  std::atomic<long> rounds{0};
  std::thread churner([&] {
    for (long i = 0; !stop.load(std::memory_order_relaxed); ++i) {
      churnOnce(kind, i);
      rounds.fetch_add(1, std::memory_order_relaxed);
    }
  });
  awaitInParent([&] { return rounds.load() > 10; }, "the churn never ran");
  forkRepeatedly(8, [kind] {
    // What the churning thread did is usable in the child.
    for (long i = 0; i < 3; ++i) churnOnce(kind, -1 - i);
    if (kind != Churn::ShutdownLogAppending &&
        LoggerRegistry::get().getCategoryOrNull(kind == Churn::CategoryMaking ? "drosk.fork.bound.c0"
                                                                               : "drosk.fork.bound.p0") == nullptr)
      childFails("a category made before the fork is missing");
  });
  stop = true;
  churner.join();
  std::_Exit(0);
}

class ForkBesideChurnDeathTest : public ::testing::TestWithParam<Churn> {};

TEST_P(ForkBesideChurnDeathTest, EveryForkReturns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The address sanitizer's allocator is not fork-safe beside a thread
  // that allocates all the time (see ForkTestSupport.h); the thread
  // sanitizer's runtime hangs now and then in such a child. The plain
  // build runs these cases.
  if (kAddressSanitizer || kThreadSanitizer) GTEST_SKIP() << "the sanitizer's runtime is not fork-safe here";
  EXPECT_EXIT(runChurnCase(GetParam()), ::testing::ExitedWithCode(0), "");
}

std::string churnName(const ::testing::TestParamInfo<Churn>& info) {
  static const char* const kNames[] = {"CategoryMaking", "CategoryMakingWithPauses", "ShutdownLogAppending"};
  return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(EveryChurn, ForkBesideChurnDeathTest,
                         ::testing::Values(Churn::CategoryMaking, Churn::CategoryMakingWithPauses,
                                           Churn::ShutdownLogAppending),
                         churnName);

// ---- The fork's holds and the forking thread's hold record ----
//
// A lock that looks, when the fork's walk reaches it, at how many holds
// the forking thread has on record. It is listed first, so the walk
// reaches it last, after every other lock.
struct RecordProbe final : detail::ForkAwareLock {
  RecordProbe() noexcept { enlist(); }
  ~RecordProbe() override { delist(); }
  void resetInForkedChild() noexcept override {}
  bool holdForFork() noexcept override {
    const auto& r = detail::tForkHolds;
    seen = r.count + (r.spill != nullptr ? r.spill->size() : 0);
    return true;
  }
  std::size_t seen = ~std::size_t{0};
};

// What the probe sees when this thread forks.
std::size_t forkAndSeeTheRecord(const RecordProbe& probe) {
  const pid_t pid = ::fork();
  if (pid == 0) std::_Exit(0);
  if (pid <= 0) return ~std::size_t{0};
  (void)reap(pid);
  return probe.seen;
}

TEST(ForkBound, AForksOwnHoldsStayOffTheForkingThreadsHoldRecord) {
  static RecordProbe probe;
  static std::vector<std::unique_ptr<ShortForkAwareSharedMutex>> locks;
  for (int i = 0; i < 1000; ++i) locks.push_back(std::make_unique<ShortForkAwareSharedMutex>());
  // A fork handler may hold a lock of its own across the fork (the
  // thread-local engine's fork lock): the record without a hold of the
  // forking thread's own.
  const auto handlersOwn = forkAndSeeTheRecord(probe);
  ShortForkAwareSharedMutex mineHeld;  // a hold of the forking thread's own: on record
  std::lock_guard g(mineHeld);
  // Only the forking thread's own hold comes on top: looking a lock up in
  // the record would cost as much as the holds the fork has already taken.
  EXPECT_LT(handlersOwn, 10u);
  EXPECT_EQ(forkAndSeeTheRecord(probe), handlersOwn + 1);
  locks.clear();
}

// ---- A thread stopped for good inside a short section ----
//
// The fork waits a while for it, then goes on without that lock; in the
// child the lock is free and its repair function was told.

std::atomic<int> gRepairs{0};
void noteRepair(void*) noexcept { ++gRepairs; }

enum class Stopped { Exclusive, SharedExclusive, SharedShared };

template <class Lock>
[[noreturn]] void runStoppedHolderCase(Lock& lock) {
  alarm(120);
  holdForGood([&lock] { lock.lock(); }, "the holder never held");
  const auto givenUp = detail::ForkAwareLock::forkLocksGivenUp();
  forkRepeatedly(2, [&] {
    if (gRepairs.load() != 1) childFails("the lock's repair was not told of the lost hold");
    if (!lock.try_lock()) childFails("the lock is held in the child");
    lock.unlock();
  });
  if (detail::ForkAwareLock::forkLocksGivenUp() != givenUp + 2) caseFails("the forks did not give the lock up");
  if (lock.try_lock()) caseFails("the parent's hold was dropped");
  std::_Exit(0);
}

[[noreturn]] void runStoppedCase(Stopped kind) {
  switch (kind) {
    case Stopped::Exclusive: {
      static ShortForkAwareMutex lock(ForkRepair{&noteRepair, nullptr});
      runStoppedHolderCase(lock);
    }
    case Stopped::SharedExclusive: {
      static ShortForkAwareSharedMutex lock(ForkRepair{&noteRepair, nullptr});
      runStoppedHolderCase(lock);
    }
    case Stopped::SharedShared: {
      // A reader stopped for good keeps writers out; the fork's own shared
      // hold is had at once, so nothing is given up and nothing repaired
      // but the reader's hold, which the child drops.
      static ShortForkAwareSharedMutex lock(ForkRepair{&noteRepair, nullptr});
      alarm(120);
      holdForGood([] { lock.lock_shared(); }, "the reader never held");
      forkRepeatedly(2, [&] {
        if (gRepairs.load() != 1) childFails("the lock's repair was not told of the lost hold");
        if (!lock.try_lock()) childFails("the lock is held in the child");
        lock.unlock();
      });
      std::_Exit(0);
    }
  }
  std::_Exit(71);
}

class ForkBesideStoppedHolderDeathTest : public ::testing::TestWithParam<Stopped> {};

TEST_P(ForkBesideStoppedHolderDeathTest, TheForkReturnsAndTheChildFindsTheLockFree) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runStoppedCase(GetParam()), ::testing::ExitedWithCode(0), "");
}

std::string stoppedName(const ::testing::TestParamInfo<Stopped>& info) {
  static const char* const kNames[] = {"Exclusive", "SharedExclusive", "SharedShared"};
  return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(EveryHold, ForkBesideStoppedHolderDeathTest,
                         ::testing::Values(Stopped::Exclusive, Stopped::SharedExclusive, Stopped::SharedShared),
                         stoppedName);

// ---- A writer stopped for good half-way through its change ----
//
// A short lock without a repair function, whose writer never finishes:
// the fork goes on without it, says so in the child, and the child ends
// at its first hold of that lock, with a message naming it, instead of
// using what the writer left. The logger's category table is a real one:
// its writer stops in a rehash, the nodes moved to the new buckets while
// the table still points at the old ones.

// What the child writes when the fork went on without a lock, and when
// it then takes one.
constexpr const char* kGivenUpNotice = "the fork went on without the lock ";
constexpr const char* kPoisonedUse = "is taken, but a thread of the parent was inside it at the fork";

enum class HalfChanged { ShortMutex, ShortSharedMutex, CategoryTable };

[[noreturn]] void runHalfChangedCase(HalfChanged kind) {
  alarm(120);
  static ShortForkAwareMutex mutex;
  static std::vector<int> guarded;  // under mutex
  static Synchronized<std::vector<int>, ShortForkAwareSharedMutex> shared;
  std::function<void()> childUse;
  switch (kind) {
    case HalfChanged::ShortMutex:
      holdForGood(
          [] {
            mutex.lock();
            guarded.push_back(1);  // the second element never comes
          },
          "the writer never held");
      childUse = [] {
        std::lock_guard g(mutex);
        if (guarded.size() != 2) childFails("the child used the half-changed vector");
      };
      break;
    case HalfChanged::ShortSharedMutex:
      holdForGood(
          [] {
            auto* held = new auto(shared.wlock());  // never let go
            (*held)->push_back(1);                  // the second element never comes
          },
          "the writer never held");
      childUse = [] {
        if (shared.rlock()->size() != 2) childFails("the child used the half-changed vector");
      };
      break;
    case HalfChanged::CategoryTable:
      if (!DROSK_BOUND_STOPS) std::_Exit(0);
      std::thread([] {
        tNoteGrowth = true;
        long i = 0;
        for (; i < 2000; ++i) (void)LoggerRegistry::get().getCategory("drosk.fork.table.c" + std::to_string(i));
        tOutgrown = {};  // the buckets of the table as it is now are the biggest
        tStopAtRehash = true;
        for (;; ++i) (void)LoggerRegistry::get().getCategory("drosk.fork.table.c" + std::to_string(i));
      }).detach();
      awaitInParent([] { return gStopped.load(); }, "the category maker never stopped in a rehash");
      childUse = [] {
        for (int i = 0; i < 2000; ++i)
          if (LoggerRegistry::get().getCategory("drosk.fork.table.c" + std::to_string(i)) == nullptr)
            childFails("no category");
        for (int i = 0; i < 5000; ++i) (void)LoggerRegistry::get().getCategory("drosk.fork.table.n" + std::to_string(i));
      };
      break;
  }
  const auto givenUp = detail::ForkAwareLock::forkLocksGivenUp();
  const auto end = test::forkCapturingStderr(childUse);
  if (detail::ForkAwareLock::forkLocksGivenUp() != givenUp + 1) caseFails("the fork did not go on without the lock");
  if (!end.killedBy(SIGABRT) || end.err.find(kPoisonedUse) == std::string::npos)
    caseFails(("the child did not end at its first use of the lock (" + test::describeEnd(end) + "): " + end.err)
                  .c_str());
  if (end.err.find(kGivenUpNotice) == std::string::npos)
    caseFails(("the child was not told what the fork went on without: " + end.err).c_str());
  std::_Exit(0);
}

class ForkBesideHalfChangedDataDeathTest : public ::testing::TestWithParam<HalfChanged> {};

TEST_P(ForkBesideHalfChangedDataDeathTest, TheChildEndsAtItsFirstUseOfTheLock) {
  if (GetParam() == HalfChanged::CategoryTable && !DROSK_BOUND_STOPS)
    GTEST_SKIP() << "the thread sanitizer's runtime owns operator new";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runHalfChangedCase(GetParam()), ::testing::ExitedWithCode(0), "");
}

std::string halfChangedName(const ::testing::TestParamInfo<HalfChanged>& info) {
  static const char* const kNames[] = {"ShortMutex", "ShortSharedMutex", "CategoryTable"};
  return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(EveryWriter, ForkBesideHalfChangedDataDeathTest,
                         ::testing::Values(HalfChanged::ShortMutex, HalfChanged::ShortSharedMutex,
                                           HalfChanged::CategoryTable),
                         halfChangedName);

// ---- A singleton's creation stopped for good at one of its allocations ----
//
// From the moment its creator returns, the creating thread stops at its
// n-th allocation and never goes on: the holder's reference lock, the
// registry's tables or none may be held. Every fork returns; the child
// makes its own instance, and tears it down once, unless the fork went on
// without one of those locks: then the child ends at its first use of it.

struct StoppedRegistry {};
struct Made {
  int value = 42;
};
std::atomic<int> gStopPoint{0};
std::atomic<int> gTeardowns{0};

Singleton<Made, detail::DefaultTag, StoppedRegistry>& made() {
  static Singleton<Made, detail::DefaultTag, StoppedRegistry> s(
      [] {
        auto* p = new Made;
        tStopAtAllocation = gStopPoint.load();
        return p;
      },
      [](Made* p) {
        ++gTeardowns;
        delete p;
      });
  return s;
}

constexpr int kStopPoints = 14;

[[noreturn]] void runStoppedCreationCase(int point) {
  alarm(120);
  auto& registry = SingletonRegistry::singleton<StoppedRegistry>();
  registry.setLeakWait(100ms);
  gStopPoint = point;
  std::atomic<bool> done{false};
  std::thread([&] {
    (void)made().try_get();
    tStopAtAllocation = 0;
    done = true;
    for (;;) std::this_thread::sleep_for(1s);  // stays, so the fork never finds it on its way out
  }).detach();
  awaitInParent([&] { return gStopped.load() || done.load(); }, "the creation neither stopped nor ended");
  const auto givenUp = detail::ForkAwareLock::forkLocksGivenUp();
  const auto end = test::forkCapturingStderr([&] {
    gStopPoint = 0;  // the child's own creation goes through
    auto instance = made().try_get();
    if (!instance || instance->value != 42) childFails("no instance in the child");
    instance.reset();
    registry.destroyInstances();
    if (gTeardowns.load() != 1) childFails("the child's instance was not torn down once");
  });
  if (detail::ForkAwareLock::forkLocksGivenUp() == givenUp) {
    if (!end.exitedWith(0)) caseFails(("the child failed (" + test::describeEnd(end) + "): " + end.err).c_str());
  } else {
    // Stopped inside one of its short sections (setting the holder's
    // references, say): the child ends at its first use of that lock
    // rather than build on what the lost thread left half-set.
    if (!end.killedBy(SIGABRT) || end.err.find(kPoisonedUse) == std::string::npos)
      caseFails(("the child went on with a lock the fork went without (" + test::describeEnd(end) + "): " + end.err)
                    .c_str());
  }
  std::_Exit(0);
}

class ForkBesideStoppedCreationDeathTest : public ::testing::TestWithParam<int> {};

TEST_P(ForkBesideStoppedCreationDeathTest, TheForkReturnsAndTheChildMakesItsOwn) {
  if (!DROSK_BOUND_STOPS) GTEST_SKIP() << "the thread sanitizer's runtime owns operator new";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runStoppedCreationCase(GetParam()), ::testing::ExitedWithCode(0), "");
}

std::string stopPointName(const ::testing::TestParamInfo<int>& info) { return "StoppedAt" + std::to_string(info.param); }

INSTANTIATE_TEST_SUITE_P(EveryAllocation, ForkBesideStoppedCreationDeathTest, ::testing::Range(1, kStopPoints + 1),
                         stopPointName);

// ---- A fork handler whose preparation waits for a stopped thread ----
//
// One waits for a lock that another thread holds for good (through
// ForkHooks::tryLockForFork), one refuses every time. Past the fork's
// bound both are left out of the fork: it returns, and neither their
// parent nor their child callable runs for it.

[[noreturn]] void runStoppedHandlerCase() {
  alarm(120);
  static std::mutex stuck;
  static std::atomic<int> parents{0}, children{0};
  static int waiting, refusing;
  holdForGood([] { stuck.lock(); }, "the holder never held");
  ForkHooks::registerHandler(
      &waiting, [] { return ForkHooks::tryLockForFork(stuck); },
      [] {
        ++parents;
        stuck.unlock();
      },
      [] { ++children; });
  ForkHooks::registerHandler(
      &refusing, [] { return false; }, [] { ++parents; }, [] { ++children; });
  forkRepeatedly(2, [] {
    if (children.load() != 0) childFails("a handler left out of the fork ran in the child");
  });
  if (parents.load() != 0) caseFails("a handler left out of the fork ran in the parent");
  // Outside a fork the wait has no bound: a free lock is simply taken.
  static std::mutex free;
  if (!ForkHooks::tryLockForFork(free)) caseFails("a free lock was not taken");
  free.unlock();
  std::_Exit(0);
}

TEST(ForkBoundDeathTest, AHandlerWaitingForAStoppedThreadIsLeftOutOfTheFork) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runStoppedHandlerCase(), ::testing::ExitedWithCode(0), "");
}

// ---- A thread stopped for good while it queues an observer change ----
//
// It stops in the allocation of the next queue's new block, with the
// queue's lock held. The fork goes on without that lock; the child makes
// the queue anew and spreads a change of its own.

[[noreturn]] void runStoppedObserverQueueCase() {
  alarm(120);
  std::thread([] {
    for (long i = 0;; ++i) {
      // A block of the queue's deque, taken while the queue is locked.
      if (i == 2000) tStopAtSize = 512;
      observer_detail::ObserverManager::scheduleNext([]() -> observer_detail::Core::Ptr { return nullptr; });
    }
  }).detach();
  awaitInParent([] { return gStopped.load(); }, "the queuing thread never stopped");
  forkRepeatedly(2, [] {
    observer::SimpleObservable<int> source(1);
    auto input = source.getObserver();
    auto doubled = observer::makeObserver([input] { return **input * 2; });
    source.setValue(21);
    if (!observer_detail::ObserverManager::tryWaitForAllUpdatesFor(30s)) childFails("a change did not spread");
    if (**doubled != 42) childFails("a change did not reach its observer");
  });
  std::_Exit(0);
}

TEST(ForkBoundDeathTest, AThreadStoppedInsideTheObserverQueueLeavesTheChildAQueueOfItsOwn) {
  if (!DROSK_BOUND_STOPS) GTEST_SKIP() << "the thread sanitizer's runtime owns operator new";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runStoppedObserverQueueCase(), ::testing::ExitedWithCode(0), "");
}

// ---- A thread stopped for good while it registers a fork handler ----
//
// It stops in one of the registration's allocations. Every fork returns,
// and the child registers handlers of its own.

[[noreturn]] void runStoppedRegistrationCase(int point) {
  alarm(120);
  static std::atomic<int> childSteps{0};
  std::atomic<bool> done{false};
  std::thread([&done, point] {
    // Some registrations go through first, so that the list's tables
    // have grown.
    for (int i = 0; i < 100; ++i) ForkHooks::registerHandler(nullptr, [] { return true; }, nullptr, nullptr);
    static int handle;
    tStopAtAllocation = point;
    ForkHooks::registerHandler(&handle, [] { return true; }, nullptr, [] {});
    tStopAtAllocation = 0;
    done = true;
    for (;;) std::this_thread::sleep_for(1s);
  }).detach();
  awaitInParent([&] { return gStopped.load() || done.load(); }, "the registration neither stopped nor ended");
  static int mine;
  ForkHooks::registerHandler(&mine, [] { return true; }, nullptr, [] { ++childSteps; });
  forkRepeatedly(2, [] {
    if (childSteps.load() != 1) childFails("a handler registered before the fork did not run in the child");
    static int inChild;
    ForkHooks::registerHandler(&inChild, [] { return true; }, nullptr, nullptr);
    ForkHooks::unregisterHandler(&inChild);
  });
  ForkHooks::unregisterHandler(&mine);
  std::_Exit(0);
}

class ForkBesideStoppedRegistrationDeathTest : public ::testing::TestWithParam<int> {};

TEST_P(ForkBesideStoppedRegistrationDeathTest, TheForkReturnsAndTheChildRegisters) {
  if (!DROSK_BOUND_STOPS) GTEST_SKIP() << "the thread sanitizer's runtime owns operator new";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runStoppedRegistrationCase(GetParam()), ::testing::ExitedWithCode(0), "");
}

// A registration with a handle allocates the task and its index entry.
INSTANTIATE_TEST_SUITE_P(EveryAllocation, ForkBesideStoppedRegistrationDeathTest, ::testing::Range(1, 3),
                         stopPointName);

// ---- A fork beside an asynchronous log writer whose write blocks ----
//
// The writer writes into a pipe that nobody reads, so its I/O thread
// stays inside a write once the pipe is full. Every fork returns; the child's own lines are
// written (by an I/O thread of its own), and the child reads them back.

[[noreturn]] void runBlockedLogWriterCase() {
  alarm(120);
  int fds[2];
  if (pipe(fds) != 0) caseFails("no pipe");
  // Never destroyed: the parent's I/O thread never leaves its write.
  auto* writer = new AsyncFileWriter(File(fds[1], true));
  const std::string line = std::string(4096, 'x') + "\n";
  const std::string mine = "a line of the child's own\n";
  for (int fork = 0; fork < 2; ++fork) {
    for (int i = 0; i < 64; ++i) writer->writeMessage(std::string(line));
    awaitInParent(
        [&] {
          // Full: the writer's end takes nothing more.
          pollfd end{fds[1], POLLOUT, 0};
          return poll(&end, 1, 0) == 0;
        },
        fork == 0 ? "the pipe filled before the first fork" : "the pipe filled again");
    const int code = test::forkAndRun([&] {
      std::string read;
      std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while (read.find(mine) == std::string::npos && (n = ::read(fds[0], buf, sizeof buf)) > 0)
          read.append(buf, std::size_t(n));
      });
      writer->writeMessage(std::string(mine));
      writer->flush();
      reader.join();
    });
    if (code != 0) {
      std::fprintf(stderr, "fork %d: the child ended with %d\n", fork, code);
      std::_Exit(1);
    }
  }
  std::_Exit(0);
}

TEST(ForkBoundDeathTest, AForkBesideALogWriterStuckInAWriteReturnsAndTheChildWritesItsOwnLines) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runBlockedLogWriterCase(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace drosk
