// Forks while another thread of the parent is half-way through a step that
// the child will never see finish: a per-thread count switching to global
// mode, a cancellation source's callback list under its lock bit or its
// callbacks being run, a refresh task taken off the observer manager's
// queue, a refresh replacing an observer's input set, a collection of a
// pool's thread ids held (and a thread leaving the pool waiting for it).
// The child, under an alarm, must neither hang nor lose what the parent had
// done or accepted before the fork.
//
// Each case runs in a death test's own process (the case parent), which
// puts the state in place by events, forks from a thread that is not in
// the middle of it, and reaps the child; it passes only when the child
// exited 0.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "drosk/cancellation/Cancellation.h"
#include "drosk/concurrency/ThreadIdSet.h"
#include "drosk/flags/ProcessFlags.h"
#include "drosk/memory/PerThreadRefCount.h"
#include "drosk/observer/Observable.h"
#include "drosk/observer/Observer.h"
#include "drosk/observer/detail/ObserverManager.h"
#include "drosk/system/AtFork.h"
#include "ForkTestSupport.h"

// The children run on after a fork of a threaded parent and start threads
// of their own, which the race detector refuses by default; the leak
// checker cannot scan the stacks of the threads a child lacks. Neither
// tool can judge such a child; it is judged by how it ends.
extern "C" const char* __tsan_default_options();
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }
extern "C" const char* __asan_default_options();
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace drosk {

struct PerThreadRefCountTestPeer {
  static bool inTransition(const PerThreadRefCount& c) { return c.state_.load() == PerThreadRefCount::kTransition; }
};

namespace {

using namespace std::chrono_literals;
using observer_detail::ObserverManager;
using test::kAddressSanitizer;
using test::awaitInParent;
using test::childFails;
using test::Event;
using test::forkAndRun;
using test::kThreadSanitizer;
using test::letOtherThreadsSettle;
using test::othersAsleep;
using test::reap;

// ---- A per-thread count switching to global mode on a lost thread ----
//
// Several threads each hold a share of many counts; one thread switches
// them all to global mode and is frozen by a signal somewhere in the
// middle (its handler blocks on a pipe, an async-signal-safe wait). A count
// is then half-way: marked in transition, some shares collected, others
// not. The fork finds the switching thread there.

Event* gFrozen = nullptr;
Event* gThaw = nullptr;
void freezeHere(int) {
  gFrozen->post();
  (void)gThaw->wait(300s);
}

constexpr int kShareThreads = 6;
constexpr int kCounts = 2000;
// The share each thread holds of every count: the global count of each is
// 1 (its owner's) plus their sum.
constexpr int kShares[kShareThreads] = {3, 5, -1, 2, 7, -4};
constexpr std::int64_t kWhole = 1 + 3 + 5 - 1 + 2 + 7 - 4;

[[noreturn]] void runCountSwitchCase() {
  alarm(240);
  Event frozen, thaw;
  gFrozen = &frozen;
  gThaw = &thaw;
  struct sigaction sa {};
  sa.sa_handler = freezeHere;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGUSR1, &sa, nullptr) != 0) std::_Exit(2);

  // An attempt misses when the switch ends before the signal lands; a few
  // more attempts find it half-way.
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::vector<PerThreadRefCount*> counts;  // never freed: the child inherits them
    for (int i = 0; i < kCounts; ++i) counts.push_back(new PerThreadRefCount());
    Event release;
    std::atomic<int> ready{0};
    std::vector<std::thread> sharers;
    for (int t = 0; t < kShareThreads; ++t) {
      sharers.emplace_back([&, t] {
        for (auto* c : counts) {
          const int n = kShares[t];
          for (int k = 0; k < (n < 0 ? -n : n); ++k) {
            if ((n < 0 ? --*c : ++*c) != 42) std::_Exit(4);  // local mode
          }
        }
        ++ready;
        (void)release.wait(300s);  // the shares stay with a living thread
      });
    }
    awaitInParent([&] { return ready.load() == kShareThreads; }, "the shares");

    std::atomic<bool> started{false};
    Event leave;
    std::thread switcher([&] {
      started = true;
      PerThreadRefCount::useGlobal(counts);
      (void)leave.wait(300s);  // there for the signal even when the switch ended first
    });
    while (!started.load() || !counts.front()->isGlobal()) {
    }
    pthread_kill(switcher.native_handle(), SIGUSR1);
    if (!frozen.wait()) std::_Exit(5);
    const bool halfway = !counts.back()->isGlobal();

    int child = 0;
    if (halfway) {
      letOtherThreadsSettle();
      child = forkAndRun([&] {
        for (auto* c : counts) {
          if (!c->isGlobal()) childFails("a count stays half-switched");
          if (**c != kWhole) childFails("a count lost or doubled a thread's share");
        }
        // The count works on as an ordinary atomic one and reaches zero
        // when its references are gone, not before.
        auto* last = counts.back();
        if (++*last != kWhole + 1) childFails("++ after the switch");
        for (std::int64_t k = kWhole + 1; k > 1; --k)
          if (--*last != k - 1) childFails("-- after the switch");
        if (--*last != 0) childFails("the last reference does not reach zero");
        if (++*last != 0) childFails("a count at zero revived");
        // A thread of the child takes and drops a share of another count.
        std::thread([&] {
          if (++*counts[kCounts / 2] != kWhole + 1) childFails("a new thread's ++");
          if (--*counts[kCounts / 2] != kWhole) childFails("a new thread's --");
        }).join();
      });
    }
    thaw.post();
    leave.post();
    switcher.join();
    for (auto* c : counts)
      if (!c->isGlobal() || **c != kWhole) std::_Exit(6);  // the parent's own switch is whole
    for (int t = 0; t < kShareThreads; ++t) release.post();
    for (auto& s : sharers) s.join();
    if (halfway) {
      if (child != 0) std::fprintf(stderr, "the child ended with %d\n", child);
      std::_Exit(child == 0 ? 0 : 1);
    }
  }
  std::fprintf(stderr, "the switch always ended before the signal\n");
  std::_Exit(7);
}

TEST(ForkMidwayDeathTest, ACountSwitchingOnALostThreadIsWholeInTheChild) {
  // The race detector holds a signal back until its thread calls into the
  // runtime: the switch always ends first there.
  if (kThreadSanitizer) GTEST_SKIP() << "the thread sanitizer defers the freezing signal";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runCountSwitchCase(), ::testing::ExitedWithCode(0), "");
}

// Threads come and go around a count in local mode, each taking one
// reference it never drops: a thread joins the count's list at its first
// use and leaves it, its share added, at its exit. A fork finds some of
// them half-way through either. In the child the switch to global mode
// ends (no share waits for a thread that will never join) and the count
// holds every share exactly once: those of the threads that ended, and of
// the lost ones at most their one reference each.
constexpr int kChurners = 4;

[[noreturn]] void runThreadChurnCase() {
  alarm(240);
  auto* count = new PerThreadRefCount();  // never freed: the children inherit it
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> ended{0};  // threads whose share is surely in the count
  std::vector<std::thread> churners;
  for (int i = 0; i < kChurners; ++i) {
    churners.emplace_back([&] {
      while (!stop.load()) {
        std::thread([count] {
          if (++*count != 42) std::_Exit(2);
        }).join();
        ++ended;
      }
    });
  }
  int failed = 0;
  for (int i = 0; i < 30; ++i) {
    const auto before = ended.load();
    awaitInParent([&] { return ended.load() > before + 20; }, "the churn");
    const int child = forkAndRun([&] {
      const auto surely = ended.load();
      count->useGlobal();
      if (!count->isGlobal()) childFails("the switch did not end");
      const auto total = **count;
      if (total < 1 + surely) childFails("a share of an ended thread is lost");
      if (total > 1 + surely + kChurners) childFails("a share is counted twice");
    });
    if (child != 0) {
      std::fprintf(stderr, "fork %d: the child ended with %d\n", i, child);
      ++failed;
    }
  }
  stop = true;
  for (auto& t : churners) t.join();
  std::_Exit(failed == 0 ? 0 : 1);
}

TEST(ForkMidwayDeathTest, ThreadsJoiningOrLeavingACountAtTheForkLeaveItWhole) {
  // The address sanitizer's allocator takes no locks of its own around a
  // fork, and the threads here allocate as they join the count: now and
  // then a child would start with that allocator's lock held. The plain and
  // thread-sanitizer builds run this case.
  if (kAddressSanitizer) GTEST_SKIP() << "the address sanitizer's allocator is not fork-safe here";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runThreadChurnCase(), ::testing::ExitedWithCode(0), "");
}

// ---- A cancellation source's callbacks run on a lost thread ----

[[noreturn]] void runCallbackRunningCase() {
  alarm(120);
  const pid_t caseParent = getpid();
  Event held, release;
  CancellationSource source;
  std::atomic<int> heldRuns{0}, restRuns{0};
  // Newest first: the held callback runs first, the rest after it.
  std::optional<CancellationCallback> rest;
  rest.emplace(source.getToken(), [&] { ++restRuns; });
  std::optional<CancellationCallback> inCallback;
  inCallback.emplace(source.getToken(), [&] {
    ++heldRuns;
    if (getpid() != caseParent) return;
    held.post();
    (void)release.wait(120s);
  });
  std::thread signaller([&] {
    if (source.requestCancellation()) std::_Exit(2);
  });
  if (!held.wait()) std::_Exit(3);

  letOtherThreadsSettle();
  const int child = forkAndRun([&] {
    auto token = source.getToken();
    if (!token.isCancellationRequested()) childFails("the request made before the fork is lost");
    // The callback that the lost thread was running is finished here: its
    // destruction does not wait for it, and it never runs again.
    inCallback.reset();
    if (restRuns.load() != 0) childFails("a callback ran before it was reached");
    // The callbacks the lost thread had not reached run on the next request.
    if (!source.requestCancellation()) childFails("a second request reports a first one");
    if (heldRuns.load() != 1) childFails("the callback under way ran again");
    if (restRuns.load() != 1) childFails("a callback the lost thread had not reached did not run");
    if (!source.requestCancellation() || restRuns.load() != 1) childFails("a callback ran twice");
    int late = 0;
    CancellationCallback after(token, [&] { ++late; });
    if (late != 1) childFails("a callback made after the request did not run at once");
    rest.reset();
  });
  release.post();
  signaller.join();
  if (heldRuns.load() != 1 || restRuns.load() != 1) std::_Exit(4);
  if (child != 0) std::fprintf(stderr, "the child ended with %d\n", child);
  std::_Exit(child == 0 ? 0 : 1);
}

TEST(ForkMidwayDeathTest, ACallbackRunningOnALostThreadIsFinishedInTheChild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runCallbackRunningCase(), ::testing::ExitedWithCode(0), "");
}

// ---- A cancellation source's lock bit held by a lost thread ----
//
// One thread registers and removes callbacks in a loop, so that the lock
// bit over the list is often held (or the list half-changed) at a fork.
// Each child adds and removes a callback, requests cancellation (which
// runs what is registered) and adds one more.

[[noreturn]] void runLockBitCase() {
  alarm(600);
  const pid_t caseParent = getpid();
  CancellationSource source;
  CancellationCallback standing(source.getToken(), [] {});
  std::atomic<bool> stop{false};
  std::atomic<long> rounds{0};
  std::thread churn([&] {
    auto token = source.getToken();
    while (!stop.load(std::memory_order_relaxed)) {
      CancellationCallback cb(token, [&] {
        if (getpid() == caseParent) std::_Exit(2);  // never cancelled in the parent
      });
      rounds.fetch_add(1, std::memory_order_relaxed);
    }
  });
  awaitInParent([&] { return rounds.load() > 1000; }, "the churn");
  int failed = 0;
  for (int i = 0; i < 40; ++i) {
    const long before = rounds.load();
    awaitInParent([&] { return rounds.load() > before + 100; }, "more churn");
    const int child = forkAndRun([&] {
      auto token = source.getToken();
      {
        int runs = 0;
        CancellationCallback mine(token, [&] { ++runs; });
        if (runs != 0) childFails("a callback ran before the request");
      }
      int runs = 0;
      CancellationCallback waiting(token, [&] { ++runs; });
      if (source.requestCancellation()) childFails("the first request reports an earlier one");
      if (runs != 1) childFails("a registered callback did not run");
      int late = 0;
      CancellationCallback after(token, [&] { ++late; });
      if (late != 1) childFails("a callback made after the request did not run at once");
    });
    if (child != 0) {
      std::fprintf(stderr, "fork %d: the child ended with %d\n", i, child);
      ++failed;
    }
  }
  stop = true;
  churn.join();
  std::_Exit(failed == 0 ? 0 : 1);
}

TEST(ForkMidwayDeathTest, TheLockBitOfALostThreadDoesNotHangTheChild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runLockBitCase(), ::testing::ExitedWithCode(0), "");
}

// ---- A refresh task taken off the observer queue, not yet started ----
//
// One pool thread. a -> seen (a's observer) -> tenfold (derived from
// seen). While the pool thread is held by a task, a change of a queues
// seen's refresh; a second holding task is queued behind it. Released,
// the pool thread refreshes seen, which queues tenfold's refresh, then
// takes the second holding task. Another thread, as a pool thread does,
// then takes tenfold's refresh off the queue and the fork finds it taken
// and not started.

// What a consumer took, whatever the queue hands out for it.
[[maybe_unused]] observer_detail::CurrentTask& itemOf(observer_detail::CurrentTask& task) { return task; }
template <class Taken>
observer_detail::CurrentTask& itemOf(Taken& taken) {
  return *taken;
}

[[noreturn]] void runTakenRefreshCase() {
  alarm(120);
  FLAGS_observer_manager_pool_size = 1;
  const pid_t caseParent = getpid();
  observer::SimpleObservable<int> a(0);
  auto seen = a.getObserver();
  auto tenfold = observer::makeObserver([seen] { return **seen * 10; });
  ObserverManager::waitForAllUpdates();

  auto& queue = ObserverManager::currentQueue();
  Event firstHeld, releaseFirst, secondHeld, releaseSecond, taken, releaseTaken;
  ObserverManager::scheduleCurrent([&] {
    if (getpid() != caseParent) return;
    firstHeld.post();
    (void)releaseFirst.wait(120s);
  });
  if (!firstHeld.wait()) std::_Exit(2);
  a.setValue(1);
  awaitInParent([&] { return queue.size() == 1; }, "the refresh of a's observer queued");
  ObserverManager::scheduleCurrent([&] {
    if (getpid() != caseParent) return;
    secondHeld.post();
    (void)releaseSecond.wait(120s);
  });
  releaseFirst.post();
  if (!secondHeld.wait()) std::_Exit(3);
  awaitInParent([&] { return queue.size() == 1; }, "the refresh of the derived observer queued");
  if (**seen != 1) std::_Exit(4);

  std::thread taker([&] {
    auto task = queue.dequeue();
    taken.post();
    (void)releaseTaken.wait(120s);
    // Back where it came from, for the parent's own pool thread.
    queue.enqueue(std::move(itemOf(task)));
  });
  if (!taken.wait()) std::_Exit(5);

  // The pool thread and the next-queue thread may still be on their way
  // to sleep.
  letOtherThreadsSettle();
  const int child = forkAndRun([&] {
    if (!ObserverManager::tryWaitForAllUpdatesFor(30s)) childFails("the inherited updates did not spread");
    if (**seen != 1) childFails("a change made before the fork is lost");
    if (**tenfold != 10) childFails("the refresh taken at the fork was lost");
    a.setValue(2);
    if (!ObserverManager::tryWaitForAllUpdatesFor(30s)) childFails("a change did not spread");
    if (**tenfold != 20) childFails("a later change did not reach the derived observer");
  });
  releaseTaken.post();
  taker.join();
  releaseSecond.post();
  ObserverManager::waitForAllUpdates();
  if (**tenfold != 10) std::_Exit(6);
  if (child != 0) std::fprintf(stderr, "the child ended with %d\n", child);
  std::_Exit(child == 0 ? 0 : 1);
}

TEST(ForkMidwayDeathTest, ARefreshTakenButNotStartedRunsInTheChild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runTakenRefreshCase(), ::testing::ExitedWithCode(0), "");
}

// ---- A refresh replacing an observer's inputs on a lost thread ----
//
// One pool thread. reader reads pick and, while pick is 0, two observers
// that nothing else holds. The change of pick to 1 makes reader drop them:
// its refresh replaces reader's input set, and the dropped observers end
// with their old set. The value of the second one to end stops the pool
// thread in its destructor, and the fork finds it there. The child must
// find a whole input set and refresh reader from it.

struct Dropped {
  // The value of a dropped observer; the marker ends with the last copy.
  struct Marker {
    ~Marker();
  };
  std::shared_ptr<Marker> marker;
};
pid_t gDropCaseParent = 0;
std::atomic<int> gMarkersEnded{0};
Event* gSecondEnding = nullptr;
Event* gLetItEnd = nullptr;
Dropped::Marker::~Marker() {
  if (getpid() != gDropCaseParent) return;
  if (gMarkersEnded.fetch_add(1) + 1 != 2) return;
  gSecondEnding->post();
  (void)gLetItEnd->wait(120s);
}

[[noreturn]] void runInputsReplacedCase() {
  alarm(120);
  FLAGS_observer_manager_pool_size = 1;
  Event secondEnding, letItEnd;
  gDropCaseParent = getpid();
  gSecondEnding = &secondEnding;
  gLetItEnd = &letItEnd;
  observer::SimpleObservable<int> pick(0);
  auto picked = pick.getObserver();
  using Held = std::optional<std::pair<observer::Observer<Dropped>, observer::Observer<Dropped>>>;
  auto held = std::make_shared<Held>();
  held->emplace(observer::makeObserver([] { return Dropped{std::make_shared<Dropped::Marker>()}; }),
                observer::makeObserver([] { return Dropped{std::make_shared<Dropped::Marker>()}; }));
  auto reader = observer::makeObserver([picked, held] {
    const int p = **picked;
    if (p == 0) {
      (void)**(*held)->first;
      (void)**(*held)->second;
    }
    return p;
  });
  ObserverManager::waitForAllUpdates();
  if (**reader != 0) std::_Exit(2);
  held->reset();  // from here reader's inputs hold the two alone
  if (gMarkersEnded.load() != 0) std::_Exit(3);

  pick.setValue(1);
  if (!secondEnding.wait()) std::_Exit(4);
  if (**reader != 1) std::_Exit(5);

  letOtherThreadsSettle();
  const int child = forkAndRun([&] {
    if (!ObserverManager::tryWaitForAllUpdatesFor(30s)) childFails("the inherited updates did not spread");
    if (**reader != 1) childFails("the refresh made before the fork is lost");
    pick.setValue(2);
    if (!ObserverManager::tryWaitForAllUpdatesFor(30s)) childFails("a change did not spread");
    if (**reader != 2) childFails("a later change did not reach the reader");
    pick.setValue(3);
    if (!ObserverManager::tryWaitForAllUpdatesFor(30s)) childFails("a second change did not spread");
    if (**reader != 3) childFails("a second change did not reach the reader");
  });
  letItEnd.post();
  ObserverManager::waitForAllUpdates();
  if (gMarkersEnded.load() != 2) std::_Exit(6);
  pick.setValue(4);
  ObserverManager::waitForAllUpdates();
  if (**reader != 4) std::_Exit(7);
  if (child != 0) std::fprintf(stderr, "the child ended with %d\n", child);
  std::_Exit(child == 0 ? 0 : 1);
}

TEST(ForkMidwayDeathTest, AnInputSetBeingReplacedOnALostThreadIsWholeInTheChild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runInputsReplacedCase(), ::testing::ExitedWithCode(0), "");
}


// ---- A thread id collection held on a lost thread ----
//
// A thread holds a collection of a pool's thread ids and, in the second
// case, another thread leaving the pool waits in removeTid for it to be let
// go. The fork finds them so. The child has neither thread: it must
// collect, let go, remove and add ids without waiting for them. The case
// parent gives the child a bound of its own and kills it past that, so a
// child that waits fails the case instead of stopping the suite.

[[noreturn]] void runHeldCollectionCase(bool removerWaits) {
  alarm(120);
  ThreadIdSetProvider provider;
  provider.addTid(101);
  provider.addTid(102);
  Event held, letGo;
  std::thread holder([&] {
    auto collection = provider.collectThreadIds();
    held.post();
    (void)letGo.wait(120s);
    collection.release();
  });
  if (!held.wait()) std::_Exit(2);
  std::atomic<bool> removing{false};
  std::atomic<bool> removed{false};
  std::optional<std::thread> remover;
  if (removerWaits) {
    remover.emplace([&] {
      removing.store(true);
      provider.removeTid(102);
      removed.store(true);
    });
    // Asleep after the flag: its only wait is the one for the collection.
    awaitInParent([&] { return removing.load() && othersAsleep(); }, "the remover waiting");
    if (removed.load()) std::_Exit(3);
  }
  const std::vector<pid_t> expected = removerWaits ? std::vector<pid_t>{101} : std::vector<pid_t>{101, 102};

  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    alarm(60);
    auto first = provider.collectThreadIds();
    auto ids = first.threadIds;
    std::sort(ids.begin(), ids.end());
    if (ids != expected) childFails("the collection lists other ids than the parent had");
    first.release();
    provider.removeTid(101);
    provider.addTid(103);
    {
      auto again = provider.collectThreadIds();
      ids = again.threadIds;
      std::sort(ids.begin(), ids.end());
      if (ids != (removerWaits ? std::vector<pid_t>{103} : std::vector<pid_t>{102, 103}))
        childFails("a removal or an addition made in the child is missing");
    }
    provider.removeTid(103);
    std::_Exit(0);
  }
  const int child = reap(pid, 20s);
  letGo.post();
  holder.join();
  if (remover) remover->join();
  if (removerWaits && !removed.load()) std::_Exit(4);
  auto after = provider.collectThreadIds();
  std::sort(after.threadIds.begin(), after.threadIds.end());
  if (after.threadIds != expected) std::_Exit(5);
  after.release();
  provider.removeTid(101);
  if (child != 0) std::fprintf(stderr, "the child ended with %d\n", child);
  std::_Exit(child == 0 ? 0 : 1);
}

TEST(ForkMidwayDeathTest, ACollectionHeldOnALostThreadDoesNotHoldTheChild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runHeldCollectionCase(false), ::testing::ExitedWithCode(0), "");
}

TEST(ForkMidwayDeathTest, ARemovalWaitingOnALostThreadDoesNotHoldTheChild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runHeldCollectionCase(true), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace drosk
