// Forks while another thread of the parent is half-way through a step that
// the child will never see finish: a per-thread count switching to global
// mode, a cancellation source's callback list under its lock bit or its
// callbacks being run, a refresh task taken off the observer manager's
// queue, a refresh replacing an observer's input set, a collection of a
// pool's thread ids held (and a thread leaving the pool waiting for it), a
// hazard domain's tagged list held by a reclamation, a keep-alive token of
// an event loop out (and the child's own tokens beside it, or a loop the
// forking thread drives), an on-destruction callback or an observer
// callback registered, a loop driven by a thread the child lacks (its
// handlers and timeouts registered, or a loop thread the parent owns, first
// used by a call that may run its task at once, or in a pass over its
// timed tasks or per-turn callbacks), a fiber run by such a thread.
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
#include <sys/resource.h>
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
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "drosk/cancellation/Cancellation.h"
#include "drosk/concurrency/ThreadIdSet.h"
#include "drosk/executors/Executor.h"
#include "drosk/executors/WorkerProvider.h"
#include "drosk/fibers/FiberScheduler.h"
#include "drosk/flags/ProcessFlags.h"
#include "drosk/io/async/IoLoop.h"
#include "drosk/io/async/IoLoopThread.h"
#include "drosk/io/async/IoTimeout.h"
#include "drosk/memory/PerThreadRefCount.h"
#include "drosk/observer/Observable.h"
#include "drosk/observer/Observer.h"
#include "drosk/observer/detail/ObserverManager.h"
#include "drosk/synchronization/HazardPointer.h"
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

// A reclamation's hold on one of the default domain's tagged lists: taken
// as the reclamation takes it, then, for a walk begun, marked as walked.
struct HazardDomainTestPeer {
  static int shardOf(const hazard_obj_cohort* cohort) {
    const auto tag = reinterpret_cast<std::uintptr_t>(cohort) + 1;
    return static_cast<int>((tag >> 8) & (hazard_domain::kNumShards - 1));
  }
  static hazard_obj* take(int shard, bool walked) {
    auto& list = default_hazard_domain().tagged_[shard];
    hazard_obj* taken = list.pop_all_lock();
    if (walked) list.walking.store(true);
    return taken;
  }
  static void giveBack(int shard, hazard_obj* taken) {
    hazard_obj* tail = taken;
    while (tail != nullptr && tail->next() != nullptr) tail = tail->next();
    default_hazard_domain().tagged_[shard].push_unlock(taken, tail);
  }
  static int count(hazard_obj* list) {
    int n = 0;
    for (; list != nullptr; list = list->next()) ++n;
    return n;
  }
  static bool locked(int shard) { return (default_hazard_domain().tagged_[shard].head.load() & 1) != 0; }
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


// ---- A hazard domain's tagged list held by a lost reclamation ----
//
// A cohort's objects wait in the default domain's tagged list of their
// shard (the domain's timed reclamation put off). A thread takes that list
// as a reclamation does and stops there, before its walk or (the second
// case) once its walk has begun; another thread then retires more objects
// of the cohort to the same list. The child ends the cohort, which needs
// that list: it must neither hang nor leave the list locked, and gets back
// every object the lost thread had not begun to walk.

std::atomic<int> gHazardObjectsFreed{0};
struct CohortObject : hazard_obj_base<CohortObject> {
  ~CohortObject() { ++gHazardObjectsFreed; }
};

void retireInto(hazard_obj_cohort& cohort, int n) {
  for (int i = 0; i < n; ++i) {
    auto* o = new CohortObject();
    o->set_cohort_tag(&cohort);
    o->retire();
  }
}

[[noreturn]] void runHeldTaggedListCase(bool walked) {
  alarm(120);
  using Peer = HazardDomainTestPeer;
  auto& domain = default_hazard_domain();
  domain.set_due_time(hazard_domain::now_ns() + 3600'000'000'000);  // no timed reclamation
  auto* cohort = new hazard_obj_cohort();
  const int shard = Peer::shardOf(cohort);
  constexpr int kFirst = 60, kMeanwhile = 40;
  retireInto(*cohort, kFirst);
  if (!cohort->pushed_to_domain()) std::_Exit(2);
  Event held, giveBack;
  hazard_obj* taken = nullptr;
  std::thread holder([&] {
    taken = Peer::take(shard, walked);
    held.post();
    (void)giveBack.wait(120s);
    Peer::giveBack(shard, taken);
  });
  if (!held.wait()) std::_Exit(3);
  const int inFlight = Peer::count(taken);
  if (inFlight == 0) std::_Exit(4);
  retireInto(*cohort, kMeanwhile);  // onto the held list
  const int before = gHazardObjectsFreed.load();

  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    alarm(60);
    delete cohort;  // ends the cohort: takes its shard's list
    const int freed = gHazardObjectsFreed.load() - before;
    const int expected = walked ? kFirst + kMeanwhile - inFlight : kFirst + kMeanwhile;
    if (freed != expected) {
      std::fprintf(stderr, "child: %d of the cohort's objects freed, %d expected\n", freed, expected);
      childFails("the cohort's end lost objects");
    }
    if (Peer::locked(shard)) childFails("the shard stays locked");
    // The shard serves the child's own cohorts on.
    for (int round = 0; round < 8; ++round) {
      auto* mine = new hazard_obj_cohort();
      const int at = gHazardObjectsFreed.load();
      retireInto(*mine, kFirst);
      delete mine;
      if (gHazardObjectsFreed.load() - at != kFirst) childFails("a cohort made in the child lost objects");
    }
    std::_Exit(0);
  }
  const int child = reap(pid, 20s);
  giveBack.post();
  holder.join();
  delete cohort;
  if (gHazardObjectsFreed.load() - before != kFirst + kMeanwhile) std::_Exit(5);  // the parent's cohort ends whole
  if (child != 0) std::fprintf(stderr, "the child ended with %d\n", child);
  std::_Exit(child == 0 ? 0 : 1);
}

TEST(ForkMidwayDeathTest, ATaggedListHeldByALostReclamationIsGivenBackInTheChild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runHeldTaggedListCase(false), ::testing::ExitedWithCode(0), "");
}

TEST(ForkMidwayDeathTest, ATaggedListALostReclamationWalksIsFreedInTheChild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runHeldTaggedListCase(true), ::testing::ExitedWithCode(0), "");
}

// ---- An event loop's keep-alive tokens out at the fork ----
//
// Nobody drives the loop. Another thread holds a token at the fork, or
// gave one back just before it (its release is then a task in the loop's
// queue), and the forking thread holds one of its own. The child gives
// back its token, schedules a callback on the loop and destroys it: the
// destruction waits for no token of the parent's threads. The parent then
// does the same with all its tokens back.

struct CountedOnDestruction : IoLoop::OnDestructionCallback {
  explicit CountedOnDestruction(std::atomic<int>& runs) : runs_(runs) {}
  void onIoLoopDestruction() override { ++runs_; }
  std::atomic<int>& runs_;
};

[[noreturn]] void runKeepAliveCase(bool givenBack) {
  alarm(120);
  auto* loop = new IoLoop();
  Event held, release;
  std::thread other([&] {
    {
      auto token = getKeepAliveToken(loop);
      held.post();
      if (!givenBack) (void)release.wait(120s);
    }
    if (givenBack) (void)release.wait(120s);
  });
  if (!held.wait()) std::_Exit(2);
  // The thread gave its token back or is asleep holding it.
  awaitInParent([&] { return othersAsleep() && (!givenBack || loop->getNotificationQueueSize() == 1); },
                "the other thread's token settled");
  auto mine = getKeepAliveToken(loop);

  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    alarm(60);
    mine.reset();
    std::atomic<int> runs{0};
    CountedOnDestruction cb(runs);
    loop->runOnDestruction(cb);
    delete loop;
    if (runs.load() != 1) childFails("the child's callback did not run at the destruction");
    std::_Exit(0);
  }
  const int child = reap(pid, 20s);
  release.post();
  other.join();
  mine.reset();
  std::atomic<int> runs{0};
  CountedOnDestruction cb(runs);
  loop->runOnDestruction(cb);
  delete loop;
  if (runs.load() != 1) std::_Exit(3);
  if (child != 0) std::fprintf(stderr, "the child ended with %d\n", child);
  std::_Exit(child == 0 ? 0 : 1);
}

TEST(ForkMidwayDeathTest, AKeepAliveHeldOnALostThreadDoesNotHoldTheChildsDestruction) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runKeepAliveCase(false), ::testing::ExitedWithCode(0), "");
}

TEST(ForkMidwayDeathTest, AKeepAliveGivenBackFromAnotherThreadDoesNotHoldTheChildsDestruction) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runKeepAliveCase(true), ::testing::ExitedWithCode(0), "");
}

// The child takes a token of its own and gives it back before or after
// the forking thread's token from before the fork (and, in one row, a
// token a lost thread left in memory): each given back is matched to the
// count it came from, so the child's own stays counted while it is out,
// and the loop's destruction ends with nothing left over.
struct ChildTokenRow {
  bool ownFirst;
  bool lostFromMemory;
};

[[noreturn]] void runChildTokenCase(ChildTokenRow row) {
  alarm(120);
  auto* loop = new IoLoop();
  std::optional<ExecutorKeepAlive<IoLoop>> left;
  Event held, release;
  std::thread other([&] {
    left.emplace(getKeepAliveToken(loop));
    held.post();
    (void)release.wait(120s);
  });
  if (!held.wait()) std::_Exit(2);
  awaitInParent([&] { return othersAsleep(); }, "the other thread asleep");
  auto mine = getKeepAliveToken(loop);

  const int child = forkAndRun([&] {
    auto own = getKeepAliveToken(loop);
    if (loop->loopKeepAliveCount() != 1) childFails("the count is not the child's one token");
    auto madeBefore = [&] {
      mine.reset();
      if (row.lostFromMemory) left.reset();
    };
    if (row.ownFirst) {
      own.reset();
      madeBefore();
    } else {
      madeBefore();
      if (loop->loopKeepAliveCount() != 1) childFails("a token from before the fork was charged to the child's");
      own.reset();
    }
    std::atomic<int> runs{0};
    CountedOnDestruction cb(runs);
    loop->runOnDestruction(cb);
    delete loop;
    if (runs.load() != 1) childFails("the child's callback did not run at the destruction");
  });
  release.post();
  other.join();
  mine.reset();
  left.reset();
  delete loop;
  if (child != 0) std::fprintf(stderr, "the child ended with %d\n", child);
  std::_Exit(child == 0 ? 0 : 1);
}

TEST(ForkMidwayDeathTest, TokensTheChildTakesAndGivesBackAreMatchedToTheirCounts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const ChildTokenRow row : {ChildTokenRow{false, false}, ChildTokenRow{true, false},
                                  ChildTokenRow{false, true}, ChildTokenRow{true, true}}) {
    SCOPED_TRACE(::testing::Message() << "own first " << row.ownFirst << ", lost one from memory "
                                      << row.lostFromMemory);
    EXPECT_EXIT(runChildTokenCase(row), ::testing::ExitedWithCode(0), "");
  }
}

// The forking thread drives the loop (it forks from a callback) while
// another thread holds a token. The child goes on driving the loop with a
// token of its own, which a task posted by a new thread gives back: the
// loop then ends as nothing holds it, and the child destroys it. The
// parent, once the child is gone, still gets its tasks through the loop.
[[noreturn]] void runForkerDrivesCase() {
  alarm(150);
  auto* loop = new IoLoop();
  Event held, release;
  std::thread other([&] {
    auto token = getKeepAliveToken(loop);
    held.post();
    (void)release.wait(150s);
  });
  if (!held.wait()) std::_Exit(2);
  awaitInParent([&] { return othersAsleep(); }, "the other thread asleep");

  pid_t pid = -1;
  int child = -1;
  std::atomic<bool> ran{false};
  ExecutorKeepAlive<IoLoop> childToken;
  std::thread poster;
  loop->runInLoop([&] {
    pid = ::fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
      alarm(60);
      childToken = getKeepAliveToken(loop);
      poster = std::thread([&] {
        loop->runInIoLoopThread([&] {
          ran = true;
          childToken.reset();
        });
      });
      return;
    }
    child = reap(pid, 90s);
    poster = std::thread([&] {
      loop->runInIoLoopThread([&] {
        ran = true;
        loop->terminateLoopSoon();
      });
    });
  });
  loop->loop();
  poster.join();
  if (pid == 0) {
    if (!ran.load()) childFails("the child's task did not run");
    std::atomic<int> runs{0};
    CountedOnDestruction cb(runs);
    loop->runOnDestruction(cb);
    delete loop;
    if (runs.load() != 1) childFails("the child's callback did not run at the destruction");
    std::_Exit(0);
  }
  if (!ran.load()) std::_Exit(4);
  release.post();
  other.join();
  delete loop;
  if (child != 0) std::fprintf(stderr, "the child ended with %d\n", child);
  std::_Exit(child == 0 ? 0 : 1);
}

TEST(ForkMidwayDeathTest, ALoopTheForkingThreadDrivesDropsALostThreadsTokenInTheChild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runForkerDrivesCase(), ::testing::ExitedWithCode(0), "");
}

// A thread of the parent drives the loop, idle in the backend; the child
// destroys the loop. What the child does with it stays in the child: the
// parent's loop still wakes for a task posted after the child is gone.
[[noreturn]] void runChildDestroysADrivenLoopCase() {
  alarm(120);
  auto* loop = new IoLoop();
  std::thread driver([&] { loop->loopForever(); });
  Event first;
  loop->runInIoLoopThread([&] { first.post(); });
  if (!first.wait()) std::_Exit(2);
  awaitInParent([&] { return othersAsleep(); }, "the loop idle");
  const int child = forkAndRun([&] {
    std::atomic<int> runs{0};
    CountedOnDestruction cb(runs);
    loop->runOnDestruction(cb);
    delete loop;
    if (runs.load() != 1) childFails("the child's callback did not run at the destruction");
  });
  Event second;
  loop->runInIoLoopThread([&] { second.post(); });
  if (!second.wait(30s)) {
    std::fprintf(stderr, "the parent's loop no longer wakes for its tasks\n");
    std::_Exit(4);
  }
  loop->terminateLoopSoon();
  driver.join();
  delete loop;
  if (child != 0) std::fprintf(stderr, "the child ended with %d\n", child);
  std::_Exit(child == 0 ? 0 : 1);
}

TEST(ForkMidwayDeathTest, AChildDestroyingALoopLeavesTheParentsLoopAwake) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runChildDestroysADrivenLoopCase(), ::testing::ExitedWithCode(0), "");
}

// ---- Callbacks that a lost thread registered ----
//
// A thread registers, from its own stack, an on-destruction callback on
// both lists of a loop nobody drives (and a function on each from the
// heap), an observer callback and a mirrored observer, and waits. The
// forking thread has its own of each. The child starts threads that
// scribble over their stacks (the lost thread's is reused), changes the
// observed value and destroys the loop: only its own callbacks run. The
// parent then does the same, and every callback runs there.

std::atomic<int> gLostOnDestruction{0};
std::atomic<int> gLostObserved{0};
std::atomic<long> gLostLastSeen{0};

void scribbleStacks(int threads) {
  std::vector<std::thread> scribblers;
  for (int i = 0; i < threads; ++i)
    scribblers.emplace_back([] {
      volatile unsigned char buffer[256 * 1024];
      for (std::size_t k = 0; k < sizeof(buffer); ++k) buffer[k] = 0xa5;
    });
  for (auto& t : scribblers) t.join();
}

[[noreturn]] void runLostRegistrationsCase() {
  alarm(120);
  auto* loop = new IoLoop();
  observer::SimpleObservable<long> value(1);
  Event registered, leave;
  std::atomic<long> lostMirrorInParent{0};
  std::thread registrar([&] {
    std::atomic<int> runs{0};
    CountedOnDestruction atEnd(runs), atStart(runs);
    loop->runOnDestruction(atEnd);
    loop->runOnDestructionStart(atStart);
    loop->runOnDestruction([] { ++gLostOnDestruction; });
    loop->runOnDestructionStart([] { ++gLostOnDestruction; });
    auto handle = value.getObserver().addCallback([](const observer::Snapshot<long>& s) {
      ++gLostObserved;
      gLostLastSeen = *s;
    });
    observer::ReadOptimizedAtomicObserver<long> mirror(value.getObserver());
    registered.post();
    (void)leave.wait(120s);
    // In the parent every one of them is still there.
    if (!atEnd.cancel() || !atStart.cancel()) std::_Exit(2);
    lostMirrorInParent = *mirror;
  });
  if (!registered.wait()) std::_Exit(3);
  ObserverManager::waitForAllUpdates();
  const int observedBefore = gLostObserved.load();
  std::atomic<int> myRuns{0};
  CountedOnDestruction myEnd(myRuns), myStart(myRuns);
  loop->runOnDestruction(myEnd);
  loop->runOnDestructionStart(myStart);
  std::atomic<long> mySeen{0};
  auto myHandle = value.getObserver().addCallback([&](const observer::Snapshot<long>& s) { mySeen = *s; });
  observer::ReadOptimizedAtomicObserver<long> myMirror(value.getObserver());

  letOtherThreadsSettle();
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    alarm(60);
    scribbleStacks(4);
    value.setValue(4242);
    if (!ObserverManager::tryWaitForAllUpdatesFor(30s)) childFails("the change did not spread");
    if (mySeen.load() != 4242 || *myMirror != 4242) childFails("the forking thread's callback did not run");
    if (gLostObserved.load() != observedBefore) childFails("a lost thread's observer callback ran");
    std::atomic<long> later{0};
    auto laterHandle = value.getObserver().addCallback([&](const observer::Snapshot<long>& s) { later = *s; });
    value.setValue(4343);
    if (!ObserverManager::tryWaitForAllUpdatesFor(30s)) childFails("a second change did not spread");
    if (later.load() != 4343 || mySeen.load() != 4343) childFails("a child's callback missed a change");
    if (gLostObserved.load() != observedBefore) childFails("a lost thread's observer callback ran");
    scribbleStacks(4);
    delete loop;
    if (myRuns.load() != 2) childFails("the forking thread's on-destruction callbacks did not run once each");
    if (gLostOnDestruction.load() != 0) childFails("a lost thread's on-destruction function ran");
    std::_Exit(0);
  }
  const int child = reap(pid, 20s);
  value.setValue(7);
  ObserverManager::waitForAllUpdates();
  if (gLostLastSeen.load() != 7 || mySeen.load() != 7) std::_Exit(4);
  leave.post();
  registrar.join();
  if (lostMirrorInParent.load() != 7) std::_Exit(5);
  delete loop;
  if (myRuns.load() != 2 || gLostOnDestruction.load() != 2) std::_Exit(6);
  if (child != 0) std::fprintf(stderr, "the child ended with %d\n", child);
  std::_Exit(child == 0 ? 0 : 1);
}

TEST(ForkMidwayDeathTest, CallbacksALostThreadRegisteredNeverRunInTheChild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runLostRegistrationsCase(), ::testing::ExitedWithCode(0), "");
}


// ---- Whose registration a child keeps, down a line of forks ----
//
// A thread of the parent, alive at the fork, stamps itself and waits. In
// the child a new thread (most often on that lost thread's stack, with its
// handle) stamps itself too. Only the forking thread's stamps and the
// child's own count there; in a grandchild forked by the child's new
// thread only that thread's, and in one forked by the forking thread again
// its stamps from every generation.

[[noreturn]] void runStampLineCase() {
  alarm(120);
  const ThreadStamp forker = ThreadStamp::here();
  ThreadStamp lost;
  pthread_t lostHandle{};
  Event stamped, leave;
  std::thread other([&] {
    lost = ThreadStamp::here();
    lostHandle = pthread_self();
    stamped.post();
    (void)leave.wait(120s);
  });
  if (!stamped.wait()) std::_Exit(2);
  if (!forker.threadHere() || !lost.threadHere() || ThreadStamp().threadHere()) std::_Exit(3);

  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    alarm(60);
    if (!forker.threadHere()) childFails("the forking thread's stamp is not its own");
    if (lost.threadHere()) childFails("a lost thread's stamp counts in the child");
    const ThreadStamp inChild = ThreadStamp::here();
    ThreadStamp newThread;
    bool reused = false;
    int grandchildByNew = -1;
    std::thread([&] {
      newThread = ThreadStamp::here();
      reused = pthread_equal(pthread_self(), lostHandle) != 0;
      if (lost.threadHere()) childFails("a lost thread's stamp counts for a thread with its handle");
      if (!newThread.threadHere()) childFails("a new thread's stamp is not the child's");
      const pid_t grandchild = ::fork();
      if (grandchild < 0) std::abort();
      if (grandchild == 0) {
        alarm(60);
        if (!newThread.threadHere()) childFails("the grandchild lost its forking thread's stamp");
        if (forker.threadHere() || inChild.threadHere()) childFails("a thread lost in the second fork counts");
        if (lost.threadHere()) childFails("a thread lost in the first fork counts");
        std::_Exit(0);
      }
      grandchildByNew = reap(grandchild, 20s);
    }).join();
    if (grandchildByNew != 0) childFails("the grandchild forked by a new thread failed");
    const pid_t grandchild = ::fork();
    if (grandchild < 0) std::abort();
    if (grandchild == 0) {
      alarm(60);
      if (!forker.threadHere() || !inChild.threadHere()) childFails("the forking thread's stamps are lost");
      if (newThread.threadHere() || lost.threadHere()) childFails("a lost thread's stamp counts in the grandchild");
      std::_Exit(0);
    }
    if (reap(grandchild, 20s) != 0) childFails("the grandchild forked by the forking thread failed");
    std::fprintf(stderr, "child: the new thread %s the lost thread's handle\n", reused ? "had" : "did not have");
    std::_Exit(0);
  }
  const int child = reap(pid, 20s);
  leave.post();
  other.join();
  if (!forker.threadHere() || !lost.threadHere()) std::_Exit(4);
  if (child != 0) std::fprintf(stderr, "the child ended with %d\n", child);
  std::_Exit(child == 0 ? 0 : 1);
}

TEST(ForkMidwayDeathTest, OnlyTheForkingThreadsStampsCountDownALineOfForks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runStampLineCase(), ::testing::ExitedWithCode(0), "");
}


// ---- A loop's renewal in a child that cannot have what it needs ----
//
// The process's descriptor table is full when it forks: the child's renewal
// of a loop's queue gets no pipe. It may not tell so while the fork still
// holds the logger's locks (its log line would wait on the fork's own
// hold): the child returns from fork and the failure is told after. The
// case parent lowers its own descriptor limit, so that filling the table is
// quick; the child's alarm is only set once fork has returned, so the
// parent's bound catches a child that never leaves it.
[[noreturn]] void runFullDescriptorTableCase() {
  alarm(120);
  const rlimit low{128, 128};
  if (::setrlimit(RLIMIT_NOFILE, &low) != 0) std::_Exit(2);
  auto* loop = new IoLoop();
  loop->runInIoLoopThreadAlwaysEnqueue([] {});
  if (!loop->loopOnce(EVLOOP_NONBLOCK)) std::_Exit(3);
  std::vector<int> taken;
  for (int fd; (fd = ::dup(2)) >= 0;) taken.push_back(fd);
  if (errno != EMFILE) std::_Exit(4);
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    alarm(30);
    for (int fd : taken) ::close(fd);
    std::_Exit(0);
  }
  const int child = reap(pid, 30s);
  for (int fd : taken) ::close(fd);
  loop->runInIoLoopThreadAlwaysEnqueue([] {});
  if (!loop->loopOnce(EVLOOP_NONBLOCK)) std::_Exit(5);
  delete loop;
  if (child != 0) std::fprintf(stderr, "the child ended with %d (still inside fork)\n", child);
  std::_Exit(child == 0 ? 0 : 1);
}

TEST(ForkMidwayDeathTest, AChildWithNoDescriptorLeftReturnsFromForkAndTellsWhy) {
  // The sanitizers' own checks open descriptors (a vtable check reads
  // memory through a pipe), so with none left they report the child's
  // first virtual call as a fault of their own.
  if (drosk::test::kAddressSanitizer) GTEST_SKIP() << "needs descriptors the sanitizer's checks take";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runFullDescriptorTableCase(), ::testing::ExitedWithCode(0), "no pipe for the forked child's queue");
}


// ---- A thread-id guard of a loop held on a lost thread ----
//
// Another thread holds a guard from the loop's thread-id collector (as one
// that walks a pool's workers does) while the forking thread, driving the
// loop, forks from a task. The child's loop ends: its clean-up, which waits
// for the guards out, does not wait for one the child's count never had.
// A guard the forking thread took before the fork and gives back in the
// child leaves the child's count whole for a guard of its own.
[[noreturn]] void runLostCollectorGuardCase() {
  alarm(120);
  auto* loop = new IoLoop();
  Event held, release;
  std::thread holder;
  pid_t pid = -1;
  int child = -1;
  loop->runInLoop([&] {
    // Taken while the loop is driven: a guard then names its thread.
    holder = std::thread([&] {
      auto ids = loop->getThreadIdCollector()->collectThreadIds();
      if (ids.threadIds.size() != 1) std::_Exit(2);
      held.post();
      (void)release.wait(120s);
    });
    if (!held.wait()) std::_Exit(2);
    auto mine = loop->getThreadIdCollector()->collectThreadIds();
    pid = ::fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
      alarm(20);
      auto own = loop->getThreadIdCollector()->collectThreadIds();
      mine.guard.reset();
      own.guard.reset();
      loop->terminateLoopSoon();
      return;
    }
    child = reap(pid, 30s);
    mine.guard.reset();
    release.post();  // the parent's loop ends once the holder gives its guard back
    loop->terminateLoopSoon();
  });
  loop->loopForever();
  if (pid == 0) std::_Exit(0);
  holder.join();
  delete loop;
  if (child != 0) std::fprintf(stderr, "the child ended with %d\n", child);
  std::_Exit(child == 0 ? 0 : 1);
}

TEST(ForkMidwayDeathTest, AThreadIdGuardHeldOnALostThreadDoesNotHoldTheChildsLoop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runLostCollectorGuardCase(), ::testing::ExitedWithCode(0), "");
}

// ---- A loop driven by a lost thread ----
//
// A thread of the parent drives the loop (idle in the backend) at the fork,
// with a handler watching a pipe, a timeout scheduled and a timeout bound
// but not scheduled. The child takes the loop over, from a new thread or
// on the forking thread: a task it posts runs, a wait for the loop returns,
// the handler sees the byte the child writes, the pending timeout fires
// and the other one, scheduled in the child, fires too; the destruction
// runs the child's on-destruction callback. The parent's loop still runs
// its own tasks.

struct CountedTimeout final : IoTimeout {
  CountedTimeout(IoLoop* loop, std::atomic<int>& fired) : IoTimeout(loop), fired_(fired) {}
  void timeoutExpired() noexcept override { ++fired_; }
  std::atomic<int>& fired_;
};

struct CountedHandler final : EventHandler {
  CountedHandler(IoLoop* loop, int fd, std::atomic<int>& ready) : EventHandler(loop, fd), ready_(ready) {}
  void handlerReady(std::uint16_t) noexcept override { ++ready_; }
  std::atomic<int>& ready_;
};

[[noreturn]] void runLostDriversLoopCase(bool fromNewThread) {
  alarm(150);
  auto* loop = new IoLoop();
  std::thread driver([&] { loop->loopForever(); });
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) std::_Exit(2);
  std::atomic<int> ready{0}, pendingFired{0}, boundFired{0};
  CountedHandler* handler = nullptr;
  CountedTimeout* pending = nullptr;
  CountedTimeout* bound = nullptr;
  loop->runInIoLoopThreadAndWait([&] {
    handler = new CountedHandler(loop, pipeFds[0], ready);
    if (!handler->registerHandler(kEventRead)) std::_Exit(2);
    pending = new CountedTimeout(loop, pendingFired);
    if (!pending->scheduleTimeout(1000)) std::_Exit(2);
    bound = new CountedTimeout(loop, boundFired);
  });
  awaitInParent([&] { return othersAsleep(); }, "the loop idle");
  const int child = forkAndRun([&] {
    // On a machine slow enough, the timeout fired before the fork: then it
    // is the parent's, and not expected here.
    const bool expectPending = pendingFired.load() == 0;
    std::atomic<bool> ran{false};
    loop->runInIoLoopThread([&] { ran = true; });
    loop->runInIoLoopThread([&] {
      if (!bound->scheduleTimeout(1)) childFails("a timeout bound before the fork could not be scheduled");
    });
    const char byte = 1;
    if (::write(pipeFds[1], &byte, 1) != 1) childFails("no byte written");
    const auto done = [&] {
      return ran.load() && ready.load() >= 1 && boundFired.load() >= 1 && (!expectPending || pendingFired.load() >= 1);
    };
    if (fromNewThread) {
      std::thread d([&] { loop->loopForever(); });
      loop->runInIoLoopThreadAndWait([] {});
      while (!done()) std::this_thread::sleep_for(1ms);  // the child's alarm bounds it
      loop->terminateLoopSoon();
      d.join();
    } else {
      while (!done())
        if (!loop->loopOnce()) childFails("the child's drive failed");
    }
    delete handler;
    delete pending;
    delete bound;
    std::atomic<int> runs{0};
    CountedOnDestruction cb(runs);
    loop->runOnDestruction(cb);
    delete loop;
    if (runs.load() != 1) childFails("the child's callback did not run at the destruction");
  });
  Event second;
  loop->runInIoLoopThread([&] { second.post(); });
  if (!second.wait(30s)) {
    std::fprintf(stderr, "the parent's loop no longer wakes for its tasks\n");
    std::_Exit(4);
  }
  loop->runInIoLoopThreadAndWait([&] {
    delete handler;
    delete pending;
    delete bound;
  });
  loop->terminateLoopSoon();
  driver.join();
  delete loop;
  if (child != 0) std::fprintf(stderr, "the child ended with %d\n", child);
  std::_Exit(child == 0 ? 0 : 1);
}

TEST(ForkMidwayDeathTest, AChildTakesOverALoopALostThreadDrove) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool fromNewThread : {true, false}) {
    SCOPED_TRACE(fromNewThread ? "a new thread drives" : "the forking thread drives");
    EXPECT_EXIT(runLostDriversLoopCase(fromNewThread), ::testing::ExitedWithCode(0), "");
  }
}

// An event that other code added to the loop's base itself cannot be
// carried over (the loop cannot tell what it is): the child's drive ends
// the child at once, naming why, rather than driving a loop without it.
void rawEventCallback(evutil_socket_t, short, void*) {}

[[noreturn]] void runLostDriverWithARawEventCase() {
  alarm(150);
  auto* loop = new IoLoop();
  std::thread driver([&] { loop->loopForever(); });
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) std::_Exit(2);
  event* raw = nullptr;
  loop->runInIoLoopThreadAndWait([&] {
    raw = ::event_new(loop->getLibeventBase(), pipeFds[0], EV_READ, &rawEventCallback, nullptr);
    if (raw == nullptr || ::event_add(raw, nullptr) != 0) std::_Exit(2);
  });
  awaitInParent([&] { return othersAsleep(); }, "the loop idle");
  const int child = forkAndRun([&] {
    (void)loop->loopOnce(EVLOOP_NONBLOCK);
    childFails("the child drove a loop whose event it could not carry over");
  });
  loop->runInIoLoopThreadAndWait([&] { ::event_free(raw); });
  loop->terminateLoopSoon();
  driver.join();
  delete loop;
  // The child must have ended by its check, not hung (-1 then too, but
  // without the message) nor driven on (70).
  if (child != -1) std::fprintf(stderr, "the child ended with %d\n", child);
  std::_Exit(child == -1 ? 0 : 1);
}

TEST(ForkMidwayDeathTest, AChildRefusesToDriveALoopWithAnEventItCannotCarryOver) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runLostDriverWithARawEventCase(), ::testing::ExitedWithCode(0),
              "an event that other code added to its event base cannot be carried over");
}

// A loop thread the parent owns (ScopedIoLoopThread) runs on in the child:
// a task posted there runs, a wait for the loop thread returns, and its
// destruction runs the on-destruction callbacks, as in the parent; a child
// that only destroys it sees them run too. Until the child uses it, it has
// no thread of it (a child that goes on to exec runs nothing of the
// parent's loop). Forked from a thread of the parent, and from a task on
// the loop thread itself, whose thread goes on.
ScopedIoLoopThread* gOwner = nullptr;  // global: a child may lack the thread whose stack held it

struct OwnedLoopRow {
  bool forkOnLoopThread;
  bool postFirst;  // else the child only destroys it
};

void useTheOwnedLoopThreadInTheChild(OwnedLoopRow row) {
  const bool startedEarly = !row.forkOnLoopThread && gOwner->getThreadId() != std::thread::id();
  if (row.postFirst) {
    std::atomic<bool> ran{false};
    gOwner->add([&] { ran = true; });
    gOwner->getIoLoop()->runInIoLoopThreadAndWait([] {});
    if (!ran.load()) childFails("the task posted in the child did not run");
  }
  std::atomic<int> runs{0};
  CountedOnDestruction cb(runs);
  gOwner->getIoLoop()->runOnDestruction(cb);
  delete gOwner;
  if (runs.load() != 1) childFails("the child's callback did not run at the destruction");
  if (startedEarly) childFails("a loop thread started before the child used it");
}

[[noreturn]] void runOwnedLoopThreadCase(OwnedLoopRow row) {
  alarm(150);
  gOwner = new ScopedIoLoopThread();
  gOwner->getIoLoop()->runInIoLoopThreadAndWait([] {});
  awaitInParent([&] { return othersAsleep(); }, "the loop thread idle");
  int child = -1;
  if (row.forkOnLoopThread) {
    pid_t pid = -1;
    gOwner->getIoLoop()->runInIoLoopThreadAndWait([&pid, row] {
      pid = ::fork();
      if (pid < 0) std::abort();
      if (pid != 0) return;
      // The child's one thread is the loop thread, which goes on driving
      // the loop once this task returns; a new thread uses it.
      alarm(60);
      std::thread([row] {
        useTheOwnedLoopThreadInTheChild(row);
        std::_Exit(0);
      }).detach();
    });
    child = reap(pid, 90s);
  } else {
    child = forkAndRun([row] { useTheOwnedLoopThreadInTheChild(row); });
  }
  std::atomic<int> runs{0};
  CountedOnDestruction cb(runs);
  gOwner->getIoLoop()->runOnDestruction(cb);
  delete gOwner;
  if (runs.load() != 1) std::_Exit(4);
  if (child != 0) std::fprintf(stderr, "the child ended with %d\n", child);
  std::_Exit(child == 0 ? 0 : 1);
}

TEST(ForkMidwayDeathTest, AnOwnedLoopThreadRunsOnInTheChild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const OwnedLoopRow row : {OwnedLoopRow{false, true}, OwnedLoopRow{false, false}, OwnedLoopRow{true, true}}) {
    SCOPED_TRACE(std::string(row.forkOnLoopThread ? "forked on the loop thread" : "forked beside the loop thread") +
                 (row.postFirst ? ", used then destroyed" : ", only destroyed"));
    EXPECT_EXIT(runOwnedLoopThreadCase(row), ::testing::ExitedWithCode(0), "");
  }
}


// In the child, before anything starts the owned loop's thread, no thread
// is the loop's: a caller that may or may not be on it gets the task run
// on the loop's new thread, where what the task leaves to the loop runs
// too, and a wait for the loop to run returns once that thread drives it.
enum class FirstUse { kImmediateAndWait, kImmediate, kWaitUntilRunning };

void useTheOwnedLoopFirstBy(FirstUse use) {
  IoLoop* loop = gOwner->getIoLoop();
  if (loop->isInIoLoopThread()) childFails("the forking thread counts as the loop's before any thread drives it");
  const std::thread::id self = std::this_thread::get_id();
  std::atomic<bool> ranHere{false}, later{false};
  const auto task = [&] {
    ranHere = std::this_thread::get_id() == self;
    loop->runInLoop([&] { later = true; });
  };
  switch (use) {
    case FirstUse::kImmediateAndWait: loop->runImmediatelyOrRunInIoLoopThreadAndWait(task); break;
    case FirstUse::kImmediate: loop->runImmediatelyOrRunInIoLoopThread(task); break;
    case FirstUse::kWaitUntilRunning:
      loop->waitUntilRunning();  // the child's alarm bounds it
      loop->runInIoLoopThread(task);
      break;
  }
  while (!later.load()) std::this_thread::sleep_for(1ms);  // the child's alarm bounds it
  if (ranHere.load()) childFails("the task ran on the calling thread, not the loop's");
  if (loop->isInIoLoopThread()) childFails("the calling thread counts as the loop's while another drives it");
  delete gOwner;
}

[[noreturn]] void runOwnedLoopFirstUseCase(FirstUse use) {
  alarm(150);
  gOwner = new ScopedIoLoopThread();
  gOwner->getIoLoop()->runInIoLoopThreadAndWait([] {});
  awaitInParent([&] { return othersAsleep(); }, "the loop thread idle");
  const int child = forkAndRun([use] { useTheOwnedLoopFirstBy(use); });
  delete gOwner;
  if (child != 0) std::fprintf(stderr, "the child ended with %d\n", child);
  std::_Exit(child == 0 ? 0 : 1);
}

TEST(ForkMidwayDeathTest, AChildsFirstUseOfAnOwnedLoopThreadRunsOnTheLoopsThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::pair<FirstUse, const char*> rows[] = {
      {FirstUse::kImmediateAndWait, "run immediately or in the loop thread, and wait"},
      {FirstUse::kImmediate, "run immediately or in the loop thread"},
      {FirstUse::kWaitUntilRunning, "wait until the loop runs"}};
  for (const auto& [use, name] : rows) {
    SCOPED_TRACE(name);
    EXPECT_EXIT(runOwnedLoopFirstUseCase(use), ::testing::ExitedWithCode(0), "");
  }
}

// ---- A pass over a loop's timed tasks or per-turn callbacks on a lost thread ----
//
// The owned loop's thread is inside one timed task, or one callback of the
// loop's before-turn or after-turn list, at the fork; more were due in
// the same pass. In the child, once its loop thread runs: the rest of the
// pass runs (the one under way is lost with its thread), a timed task
// scheduled in the child and one due later still fire, the per-turn
// callbacks go on turning, and cancelling them and destroying the loop
// end well.
Event* gInPass = nullptr;
Event* gLeavePass = nullptr;

[[noreturn]] void runLostTimerPassCase() {
  alarm(150);
  Event inPass, leave;
  gInPass = &inPass;
  gLeavePass = &leave;
  gOwner = new ScopedIoLoopThread();
  IoLoop* loop = gOwner->getIoLoop();
  static std::atomic<bool> sameTurnRan{false}, laterRan{false};
  loop->runInIoLoopThreadAndWait([loop] {
    const auto due = IoLoop::Clock::now() + 20ms;
    loop->scheduleAt(
        [] {
          gInPass->post();
          (void)gLeavePass->wait(120s);
        },
        due);
    loop->scheduleAt([] { sameTurnRan = true; }, due);
    loop->scheduleAt([] { laterRan = true; }, due + 300ms);
  });
  if (!inPass.wait(60s)) std::_Exit(3);
  const int child = forkAndRun([loop] {
    std::atomic<bool> fresh{false};
    loop->runInIoLoopThread([&] { loop->scheduleAt([&] { fresh = true; }, IoLoop::Clock::now() + 20ms); });
    // The child's alarm bounds the waits.
    while (!fresh.load()) std::this_thread::sleep_for(1ms);
    while (!sameTurnRan.load()) std::this_thread::sleep_for(1ms);
    while (!laterRan.load()) std::this_thread::sleep_for(1ms);
    delete gOwner;
  });
  leave.post();
  awaitInParent([] { return sameTurnRan.load() && laterRan.load(); }, "the parent's timed tasks");
  delete gOwner;
  if (child != 0) std::fprintf(stderr, "the child ended with %d\n", child);
  std::_Exit(child == 0 ? 0 : 1);
}

TEST(ForkMidwayDeathTest, AChildsLoopRunsTheTimedTasksOfAPassALostThreadWasMaking) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runLostTimerPassCase(), ::testing::ExitedWithCode(0), "");
}

struct PerTurnHook final : IoLoop::LoopCallback {
  void runLoopCallback() override {
    ++runs;
    if (blockOnce.exchange(false)) {
      gInPass->post();
      (void)gLeavePass->wait(120s);
    }
    if (afterTurn) loop->runAfterLoop(this);
    else loop->runBeforeLoop(this);
  }
  IoLoop* loop = nullptr;
  bool afterTurn = false;
  std::atomic<bool> blockOnce{false};
  std::atomic<long> runs{0};
};
PerTurnHook gHooks[3];  // global: a child may lack the thread whose stack held them

[[noreturn]] void runLostPerTurnPassCase(bool afterTurn) {
  alarm(150);
  Event inPass, leave;
  gInPass = &inPass;
  gLeavePass = &leave;
  gOwner = new ScopedIoLoopThread();
  IoLoop* loop = gOwner->getIoLoop();
  loop->runInIoLoopThreadAndWait([loop, afterTurn] {
    for (PerTurnHook& h : gHooks) {
      h.loop = loop;
      h.afterTurn = afterTurn;
      if (afterTurn) loop->runAfterLoop(&h);
      else loop->runBeforeLoop(&h);
    }
  });
  gHooks[0].blockOnce = true;
  gOwner->add([] {});  // a turn
  if (!inPass.wait(60s)) std::_Exit(3);
  const int child = forkAndRun([loop] {
    const long at[3] = {gHooks[0].runs.load(), gHooks[1].runs.load(), gHooks[2].runs.load()};
    // The child's alarm bounds it.
    while (gHooks[1].runs.load() <= at[1] || gHooks[2].runs.load() <= at[2]) {
      gOwner->add([] {});
      std::this_thread::sleep_for(1ms);
    }
    loop->runInIoLoopThreadAndWait([] {
      for (PerTurnHook& h : gHooks) h.cancelLoopCallback();
    });
    delete gOwner;
  });
  leave.post();
  loop->runInIoLoopThreadAndWait([] {
    for (PerTurnHook& h : gHooks) h.cancelLoopCallback();
  });
  delete gOwner;
  if (child != 0) std::fprintf(stderr, "the child ended with %d\n", child);
  std::_Exit(child == 0 ? 0 : 1);
}

TEST(ForkMidwayDeathTest, AChildsLoopRunsThePerTurnCallbacksOfAPassALostThreadWasMaking) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool afterTurn : {false, true}) {
    SCOPED_TRACE(afterTurn ? "after each turn" : "before each turn");
    EXPECT_EXIT(runLostPerTurnPassCase(afterTurn), ::testing::ExitedWithCode(0), "");
  }
}

// ---- A fiber running on a lost driver ----
//
// A thread of the parent drives a fiber scheduler and is inside a fiber's
// run at the fork. The child drives the scheduler from a thread of its
// own: a task it posts runs, and once it has, the scheduler has no tasks
// left (the fiber the lost thread ran is gone with that thread).
[[noreturn]] void runLostDriversFiberCase() {
  alarm(150);
  auto controller = std::make_unique<fibers::SimpleLoopController>();
  fibers::SimpleLoopController* driven = controller.get();
  auto* scheduler = new fibers::FiberScheduler(std::move(controller));
  std::thread driver([driven] { driven->loop(); });
  Event inFiber, leave;
  scheduler->addTaskRemote([&] {
    inFiber.post();
    (void)leave.wait(120s);
  });
  if (!inFiber.wait(60s)) std::_Exit(3);
  const int child = forkAndRun([&] {
    std::thread([driven] { driven->loop(); }).detach();
    std::atomic<bool> ran{false};
    scheduler->addTaskRemote([&] { ran = true; });
    while (!ran.load()) std::this_thread::sleep_for(1ms);  // the child's alarm bounds it
    while (scheduler->hasTasks()) std::this_thread::sleep_for(1ms);
  });
  leave.post();
  while (scheduler->hasTasks()) std::this_thread::sleep_for(1ms);
  driven->stop();
  driver.join();
  delete scheduler;
  if (child != 0) std::fprintf(stderr, "the child ended with %d\n", child);
  std::_Exit(child == 0 ? 0 : 1);
}

TEST(ForkMidwayDeathTest, AFiberRunningOnALostDriverIsNotCountedInTheChild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runLostDriversFiberCase(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace drosk
