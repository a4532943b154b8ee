// Forks while the singleton registry's tables are in use: by another
// thread, by the forking thread's own destruction, by a destruction running
// on another thread. Each fork must go through, and its child must find
// tables it can use and be reaped. A hang would stall the test, so every
// wait is bounded: in-process forks reap their child with a time limit, and
// the scenarios that could hang the parent run in a death test's own
// process under an alarm.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "drosk/Singleton.h"
#include "drosk/observer/Observable.h"
#include "drosk/observer/Observer.h"
#include "drosk/observer/detail/ObserverManager.h"
#include "drosk/system/AtFork.h"
#include "ForkTestSupport.h"

namespace drosk {

struct SingletonRegistryTestPeer {
  template <class F>
  static void withTableLocked(SingletonRegistry& registry, F fn) {
    auto locked = registry.singletons_.wlock();
    fn();
  }
  template <class F>
  static void withTableReadLocked(SingletonRegistry& registry, F fn) {
    auto locked = registry.singletons_.rlock();
    fn();
  }
  static std::uint32_t tableLockWord(SingletonRegistry& registry) {
    return registry.singletons_.unsafeGetMutex().stateWord();
  }
};

namespace {

using test::reap;
using namespace std::chrono_literals;

// Leaves a forked child at once: the race detector would otherwise report
// the parent's threads, which the child has only as copied records.
[[noreturn]] void leaveChild(int code) {
  syscall(SYS_exit_group, code);
  __builtin_unreachable();
}

pid_t forkWithHooks() {
  return ForkHooks::forkWithHooks([] { return ::fork(); });
}

template <class F>
bool waitFor(F done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct ReaderRegistry {};
struct MadeInReaderChild {};

TEST(SingletonForkTest, AReaderOfTheTableDuringTheForkIsNotInheritedByTheChild) {
  auto& registry = SingletonRegistry::singleton<ReaderRegistry>();
  std::atomic<int> phase{0};
  std::thread reader([&] {
    SingletonRegistryTestPeer::withTableReadLocked(registry, [&] {
      phase = 1;
      waitFor([&] { return phase.load() == 2; });
    });
  });
  ASSERT_TRUE(waitFor([&] { return phase.load() == 1; }));
  const pid_t pid = forkWithHooks();
  if (pid == 0) {
    // Registering and creating take the table exclusively.
    static Singleton<MadeInReaderChild, detail::DefaultTag, ReaderRegistry> late;
    leaveChild(late.try_get() ? 0 : 1);
  }
  phase = 2;
  reader.join();
  EXPECT_EQ(reap(pid), 0) << "the child hung on a lock the parent's reader held";
}

struct WriterRegistry {};
struct MadeInWriterChild {};

// A writer that asks for the table while the fork holds it shared marks
// the lock word as claimed while it waits; the child has no such writer.
TEST(SingletonForkTest, AWriterWaitingDuringTheForkLeavesNoClaimInTheChild) {
  constexpr std::uint32_t kExclusiveClaim = 0x80;
  SingletonRegistry* registry = nullptr;
  std::thread writer;
  int handlerKey = 0;
  // Registered before the registry exists, so it prepares after the
  // registry's own handler has taken the table.
  ForkHooks::registerHandler(
      &handlerKey,
      [&] {
        writer = std::thread([&] { SingletonRegistryTestPeer::withTableLocked(*registry, [] {}); });
        waitFor([&] { return (SingletonRegistryTestPeer::tableLockWord(*registry) & kExclusiveClaim) != 0; });
        return true;
      },
      [] {}, [] {});
  registry = &SingletonRegistry::singleton<WriterRegistry>();
  const pid_t pid = forkWithHooks();
  if (pid == 0) {
    static Singleton<MadeInWriterChild, detail::DefaultTag, WriterRegistry> late;
    leaveChild(late.try_get() ? 0 : 1);
  }
  ForkHooks::unregisterHandler(&handlerKey);
  writer.join();  // it got the table once the fork released it
  EXPECT_EQ(reap(pid), 0) << "the child hung on the claim of the parent's writer";
}

// A teardown that forks runs while its own thread's destruction holds the
// tables.
struct TeardownRegistry {};
struct ForksInTeardown {};
std::atomic<int> gTeardownChild{-2};

[[noreturn]] void forkFromATeardown() {
  alarm(60);  // a hang ends the test
  static Singleton<ForksInTeardown, detail::DefaultTag, TeardownRegistry> torn(nullptr, [](ForksInTeardown* p) {
    const pid_t pid = forkWithHooks();
    if (pid == 0) leaveChild(0);
    gTeardownChild = reap(pid);
    delete p;
  });
  if (!torn.try_get()) std::_Exit(2);
  SingletonRegistry::singleton<TeardownRegistry>().destroyInstances();
  // The destruction ended, and the child was reaped.
  std::_Exit(gTeardownChild.load() == 0 && !torn.try_get() ? 0 : 3);
}

TEST(SingletonForkDeathTest, ATeardownThatForksGoesThroughAndReapsItsChild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(forkFromATeardown(), ::testing::ExitedWithCode(0), "");
}

// An observer refreshes on a pool thread and forks there while the main
// thread destroys the default registry, whose observer manager waits for
// that very refresh.
struct DestructionMarker {};
std::atomic<bool> gDestroying{false};
std::atomic<bool> gInCreator{false};
std::atomic<int> gObserverChild{-2};

// The child either leaves at once or first runs the destruction its exit
// would run, which takes the registry's state lock exclusively.
[[noreturn]] void forkFromAnObserverDuringTheDestruction(bool childDestroys) {
  alarm(60);
  observer::SimpleObservable<int> source(0);
  auto input = source.getObserver();
  auto derived = observer::makeObserver([input, childDestroys] {
    const int v = **input;
    if (v == 1) {
      gInCreator = true;
      waitFor([] { return gDestroying.load(); });
      const pid_t pid = forkWithHooks();
      if (pid == 0) {
        if (childDestroys) {
          alarm(20);  // a hang ends the child
          SingletonRegistry::singleton().destroyInstances();
        }
        leaveChild(0);
      }
      gObserverChild = reap(pid);
    }
    return v;
  });
  observer_detail::ObserverManager::waitForAllUpdates();
  // Made after the observer manager, so destroyed before it: its teardown
  // runs with the destruction under way.
  static Singleton<DestructionMarker> marker(nullptr, [](DestructionMarker* p) {
    gDestroying = true;
    delete p;
  });
  if (!marker.try_get()) std::_Exit(2);
  source.setValue(1);
  if (!waitFor([] { return gInCreator.load(); })) std::_Exit(4);
  SingletonRegistry::singleton().destroyInstances();
  std::_Exit(gObserverChild.load() == 0 ? 0 : 3);
}

TEST(SingletonForkDeathTest, AnObserverThatForksDuringTheDestructionGoesThrough) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(forkFromAnObserverDuringTheDestruction(false), ::testing::ExitedWithCode(0), "");
}

// The destroying thread's hold of the state lock is not the child's: the
// child's own destruction at its exit finds the lock free.
TEST(SingletonForkDeathTest, AChildForkedDuringTheDestructionCanRunItsOwn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(forkFromAnObserverDuringTheDestruction(true), ::testing::ExitedWithCode(0), "");
}

// A creator that forks holds the state lock around the fork; its child
// keeps that hold, finishes the creation, releases it and can then destroy.
struct CreatorRegistry {};
struct ForksInCreator {
  pid_t child = -1;
};
struct AlsoInCreatorRegistry {};

[[noreturn]] void forkFromACreator() {
  alarm(60);
  const pid_t parent = getpid();
  static Singleton<AlsoInCreatorRegistry, detail::DefaultTag, CreatorRegistry> other;
  static Singleton<ForksInCreator, detail::DefaultTag, CreatorRegistry> forking([] {
    auto* p = new ForksInCreator;
    p->child = forkWithHooks();
    return p;
  });
  auto made = forking.try_get();
  if (!made) std::_Exit(2);
  auto& registry = SingletonRegistry::singleton<CreatorRegistry>();
  if (getpid() != parent) {
    alarm(20);  // a hang ends the child
    // The lock is neither held by a thread the child lacks nor released
    // once too often: creating, destroying and re-enabling all go through.
    const bool created = other.try_get() != nullptr;
    made.reset();
    registry.destroyInstances();
    const bool destroyed = !forking.try_get() && !other.try_get();
    registry.reenableInstances();
    registry.destroyInstances();
    leaveChild(created && destroyed ? 0 : 5);
  }
  const int child = reap(made->child);
  made.reset();
  registry.destroyInstances();
  std::_Exit(child == 0 && !forking.try_get() ? 0 : 3);
}

TEST(SingletonForkDeathTest, ACreatorThatForksLeavesItsChildARegistryItCanUse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(forkFromACreator(), ::testing::ExitedWithCode(0), "");
}

// A thread of the parent waits for all updates at the fork, behind a
// refresh that a pool thread runs. The child lacks that waiter: its
// destruction finds the updates manager unreferenced and tears it down
// at once, with no instance reported leaked.
std::atomic<bool> gRefreshing{false};
std::atomic<bool> gReleaseRefresh{false};
pid_t gWaiterParent = 0;

[[noreturn]] void forkBesideAWaiterForAllUpdates() {
  alarm(60);
  gWaiterParent = getpid();
  observer::SimpleObservable<int> source(0);
  auto input = source.getObserver();
  auto derived = observer::makeObserver([input] {
    const int v = **input;
    if (v == 1 && getpid() == gWaiterParent) {
      gRefreshing = true;
      waitFor([] { return gReleaseRefresh.load(); }, 30s);
    }
    return v;
  });
  observer_detail::ObserverManager::waitForAllUpdates();
  source.setValue(1);
  if (!waitFor([] { return gRefreshing.load(); })) std::_Exit(2);
  std::atomic<bool> waiting{false};
  std::thread waiter([&] {
    waiting = true;
    observer_detail::ObserverManager::waitForAllUpdates();
  });
  while (!waiting) std::this_thread::yield();
  std::this_thread::sleep_for(100ms);  // into its wait (else the case is merely easier)
  const pid_t pid = forkWithHooks();
  if (pid == 0) {
    alarm(20);
    auto& registry = SingletonRegistry::singleton();
    registry.setLeakWait(100ms);
    registry.destroyInstances();
    leaveChild(detail::singletonLeakedTypes().empty() ? 0 : 5);
  }
  gReleaseRefresh = true;
  waiter.join();
  const int child = reap(pid);
  std::_Exit(child == 0 ? 0 : 10 + (child < 0 ? 9 : child));
}

TEST(SingletonForkDeathTest, AWaiterForAllUpdatesAtTheForkHoldsNothingInTheChild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(forkBesideAWaiterForAllUpdates(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace drosk
