// Forks from every state the singleton registry and the observer manager
// can be in, and lets each child end in each of the ways a child ends.
//
// Each case runs in a death test's own process, the parent of the case. It
// puts its registry (or the observer manager) into one state, placed by
// events rather than by time, forks there from another thread than the one
// in the middle of things, and reaps the child. The child, under an alarm,
// uses what it inherited and ends in one of the ways a child ends. An
// instance torn down twice ends the child with a report; a hang ends it by
// the alarm; the parent passes only when the child exited 0.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>
#include <new>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include "drosk/Singleton.h"
#include "drosk/logging/LogCategory.h"
#include "drosk/logging/LogConfig.h"
#include "drosk/logging/LogHandler.h"
#include "drosk/logging/LogStreamProcessor.h"
#include "drosk/logging/LoggerRegistry.h"
#include "drosk/observer/Observable.h"
#include "drosk/observer/Observer.h"
#include "drosk/observer/detail/ObserverManager.h"
#include "drosk/synchronization/ForkAwareMutex.h"
#include "drosk/system/AtFork.h"
#include "ForkTestSupport.h"

// The children start threads of their own (a new observer manager's) after
// a fork of a threaded parent, which the race detector refuses by default;
// and they end by exit() with the parent's other threads gone, whose stacks
// the leak checker then cannot scan, so it reports what only those threads
// referred to. Neither tool can judge such a child; it is judged by how it
// ends. No process of this program ends by exit() otherwise but the test
// runner itself.
DROSK_FORK_TEST_SANITIZER_OPTIONS()

namespace drosk {
namespace {
// Counts down on the thread that creates the paused singleton, from the
// moment its creator returns: at zero that allocation pauses (see
// pauseInAllocation below).
thread_local int tPauseAtAllocation = 0;
void pauseInAllocation();
}  // namespace
}  // namespace drosk

// The thread sanitizer's runtime owns operator new: there the creation
// never pauses, and its cases fork after the creation finished.
#define DROSK_MATRIX_PAUSES (!DROSK_TEST_SANITIZER_OWNS_NEW)

#if DROSK_MATRIX_PAUSES
// Every allocation of this program counts down the pause of the creating
// thread, so that a fork can find it at each allocation the holder makes
// after the creator returned.
DROSK_TEST_REPLACE_OPERATOR_NEW(if (drosk::tPauseAtAllocation > 0 && --drosk::tPauseAtAllocation == 0)
                                    drosk::pauseInAllocation())
#endif

namespace drosk {
namespace {

using namespace std::chrono_literals;

pid_t forkWithHooks() {
  return ForkHooks::forkWithHooks([] { return ::fork(); });
}

using test::kAddressSanitizer;
using test::kThreadSanitizer;
using test::letOtherThreadsSettle;
using test::reap;

// A one-shot event over a pipe, usable across a fork.
class Event {
 public:
  Event() {
    if (pipe(fds_.data()) != 0) std::abort();
  }
  void post() {
    const char c = 1;
    if (write(fds_[1], &c, 1) != 1) std::abort();
  }
  bool wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
    pollfd p{fds_[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) != 1) return false;
    char c;
    return read(fds_[0], &c, 1) == 1;
  }

 private:
  std::array<int, 2> fds_{};
};

pid_t gCaseParent = 0;
bool inCaseParent() { return getpid() == gCaseParent; }

[[noreturn]] void childFails(const char* what) {
  std::fprintf(stderr, "child %d: %s\n", static_cast<int>(getpid()), what);
  std::fflush(stderr);
  std::_Exit(70);
}

// Instances are never freed: a second teardown finds its mark instead of
// freed memory, in every build.
struct Tracked {
  std::atomic<bool> torn{false};
};
void tearDown(Tracked* p) {
  if (p->torn.exchange(true)) childFails("an instance was torn down twice");
}

enum class ForkState { Creating, Destroying, Reenabled, ObserversRunning, ObserversIdle };
enum class ChildEnd { ReenableAndDestroy, Exit, DestroyAndUnderscoreExit, ForkWithHooks };

struct MatrixRegistry {};
struct MadeFirst : Tracked {};
struct MadeSecond : Tracked {};
struct MadeThird : Tracked {};

Event* gHeld = nullptr;     // posted by the thread that the fork finds inside a creator or teardown
Event* gRelease = nullptr;  // lets that thread go on, in the case parent only

// In the parent, blocks inside a creator or teardown until released.
void holdHereInParent() {
  if (!inCaseParent()) return;
  gHeld->post();
  gRelease->wait();
}

Singleton<MadeFirst, detail::DefaultTag, MatrixRegistry>& first() {
  static Singleton<MadeFirst, detail::DefaultTag, MatrixRegistry> s([] { return new MadeFirst; },
                                                                   [](MadeFirst* p) { tearDown(p); });
  return s;
}
// Its creator is where the Creating state forks, its teardown where the
// Destroying state does.
std::atomic<bool> gHoldInSecondsCreator{false};
std::atomic<bool> gHoldInSecondsTeardown{false};
Singleton<MadeSecond, detail::DefaultTag, MatrixRegistry>& second() {
  static Singleton<MadeSecond, detail::DefaultTag, MatrixRegistry> s = std::move(
      Singleton<MadeSecond, detail::DefaultTag, MatrixRegistry>(
          [] {
            if (gHoldInSecondsCreator.load()) holdHereInParent();
            return new MadeSecond;
          },
          [](MadeSecond* p) {
            // Where the Destroying state forks: the third is already gone.
            if (gHoldInSecondsTeardown.load()) holdHereInParent();
            tearDown(p);
          })
          .shouldEagerInitOnReenable());
  return s;
}
Singleton<MadeThird, detail::DefaultTag, MatrixRegistry>& third() {
  static Singleton<MadeThird, detail::DefaultTag, MatrixRegistry> s = std::move(
      Singleton<MadeThird, detail::DefaultTag, MatrixRegistry>([] { return new MadeThird; },
                                                               [](MadeThird* p) { tearDown(p); })
          .shouldEagerInitOnReenable());
  return s;
}
SingletonRegistry& matrixRegistry() { return SingletonRegistry::singleton<MatrixRegistry>(); }

bool observerState(ForkState s) { return s == ForkState::ObserversRunning || s == ForkState::ObserversIdle; }

// What a child does with what it inherited before it ends: it asks for
// each singleton; in an observer state it also builds a new observer and
// waits for a change of its input to reach it.
void useInChild(ForkState state) {
  if (!observerState(state)) {
    (void)first().try_get();
    (void)second().try_get();
    (void)third().try_get();
    return;
  }
  observer::SimpleObservable<int> source(1);
  auto input = source.getObserver();
  auto doubled = observer::makeObserver([input] { return **input * 2; });
  source.setValue(21);
  if (!observer_detail::ObserverManager::tryWaitForAllUpdatesFor(std::chrono::seconds(30)))
    childFails("a change did not spread");
  if (**doubled != 42) childFails("a change did not reach its observer");
}

SingletonRegistry& childRegistry(ForkState state) {
  return observerState(state) ? SingletonRegistry::singleton() : matrixRegistry();
}

[[noreturn]] void runChild(ForkState state, ChildEnd end) {
  alarm(30);  // a hang ends the child
  auto& registry = childRegistry(state);
  switch (end) {
    case ChildEnd::ReenableAndDestroy:
      useInChild(state);
      if (!registry.stopping()) registry.destroyInstances();
      registry.reenableInstances();
      useInChild(state);
      registry.destroyInstances();
      std::_Exit(0);
    case ChildEnd::Exit:
      std::exit(0);
    case ChildEnd::DestroyAndUnderscoreExit:
      registry.destroyInstances();
      std::_Exit(0);
    case ChildEnd::ForkWithHooks: {
      useInChild(state);
      const pid_t grandchild = forkWithHooks();
      if (grandchild == 0) {
        alarm(30);
        std::exit(0);
      }
      if (reap(grandchild, 60s) != 0) childFails("the grandchild failed");
      std::exit(0);
    }
  }
  std::_Exit(71);
}

// Runs in the case parent: sets up the state, forks from a thread of its
// own, reaps the child, then lets the state finish.
[[noreturn]] void runCase(ForkState state, ChildEnd end) {
  alarm(120);
  gCaseParent = getpid();
  Event held;
  Event release;
  gHeld = &held;
  gRelease = &release;
  std::thread busy;
  std::optional<observer::SimpleObservable<int>> source;
  std::optional<observer::Observer<int>> derived;

  auto& registry = matrixRegistry();
  switch (state) {
    case ForkState::Creating:
      // The second's creator runs on another thread, holding its creation.
      if (!first().try_get()) std::_Exit(2);
      gHoldInSecondsCreator = true;
      busy = std::thread([] { (void)second().try_get(); });
      break;
    case ForkState::Destroying:
      // Made first, second, third: the destruction tears the third down,
      // then stops inside the second's teardown.
      if (!first().try_get() || !second().try_get() || !third().try_get()) std::_Exit(2);
      gHoldInSecondsTeardown = true;
      busy = std::thread([&registry] { registry.destroyInstances(); });
      break;
    case ForkState::Reenabled:
      if (!first().try_get() || !second().try_get() || !third().try_get()) std::_Exit(2);
      registry.destroyInstances();
      registry.reenableInstances();  // makes the second and third again
      held.post();
      break;
    case ForkState::ObserversRunning:
    case ForkState::ObserversIdle: {
      source.emplace(0);
      auto input = source->getObserver();
      const bool hold = state == ForkState::ObserversRunning;
      derived = observer::makeObserver([input, hold] {
        const int v = **input;
        if (v == 1 && hold) holdHereInParent();
        return v;
      });
      source->setValue(1);
      if (!hold) {
        observer_detail::ObserverManager::waitForAllUpdates();
        held.post();
      }
      break;
    }
  }
  if (!held.wait()) std::_Exit(3);

  int child = -2;
  std::thread forker([&] {
    letOtherThreadsSettle();
    const pid_t pid = ::fork();
    if (pid == 0) runChild(state, end);
    child = reap(pid, std::chrono::seconds(60));
  });
  forker.join();
  release.post();
  if (busy.joinable()) busy.join();
  if (observerState(state)) observer_detail::ObserverManager::waitForAllUpdates();
  if (child != 0) std::fprintf(stderr, "the child ended with %d\n", child);
  std::_Exit(child == 0 ? 0 : 1);
}

class SingletonForkMatrixDeathTest : public ::testing::TestWithParam<std::tuple<ForkState, ChildEnd>> {};

TEST_P(SingletonForkMatrixDeathTest, TheChildNeitherTearsDownTwiceNorHangsNorCrashes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto [state, end] = GetParam();
  // The address sanitizer's allocator does not take its own locks around a
  // fork: a grandchild forked while a pool thread of its parent allocates
  // now and then starts with that lock held and hangs at its first
  // allocation (about one run in a few hundred). The plain and
  // thread-sanitizer builds run these cases.
  if (kAddressSanitizer && observerState(state) && end == ChildEnd::ForkWithHooks) {
    GTEST_SKIP() << "the address sanitizer's allocator is not fork-safe here";
  }
  EXPECT_EXIT(runCase(state, end), ::testing::ExitedWithCode(0), "");
}

std::string matrixName(const ::testing::TestParamInfo<std::tuple<ForkState, ChildEnd>>& info) {
  static const char* const kStates[] = {"Creating", "Destroying", "Reenabled", "ObserversRunning", "ObserversIdle"};
  static const char* const kEnds[] = {"ReenableAndDestroy", "Exit", "DestroyAndUnderscoreExit", "ForkWithHooks"};
  return std::string(kStates[static_cast<int>(std::get<0>(info.param))]) + "_" +
         kEnds[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(
    EveryState, SingletonForkMatrixDeathTest,
    ::testing::Combine(::testing::Values(ForkState::Creating, ForkState::Destroying, ForkState::Reenabled,
                                         ForkState::ObserversRunning, ForkState::ObserversIdle),
                       ::testing::Values(ChildEnd::ReenableAndDestroy, ChildEnd::Exit,
                                         ChildEnd::DestroyAndUnderscoreExit, ChildEnd::ForkWithHooks)),
    matrixName);

// ---- Forks beside a parent thread that is half-way through something ----
//
// A thread of the parent holds some lock, flag or queue of the library at
// the fork: an observer's creator runs on a pool thread (its refresh lock
// held), with a change waiting behind it at the version step and another
// queued; a setter is inside setValue; a reader copies the registry's
// shutdown log or takes its cancellation token; a creation stops at one of
// the allocations the holder makes after its creator returned; a thread
// making a logging category stops at one of the allocations it makes with
// the category map held; a process-wide object is being made; a log
// handler dropped by a configuration change is being released. The child
// must not hang on any of it, must see
// every change the parent had accepted, must find every table whole, and
// must tear each instance down once.
//
// A thread stopped inside a short section holds its lock, which the fork
// takes: the fork waits for it. Such a thread is let go once the fork has
// been seen waiting (or has happened), and the fork then finds the section
// finished.

enum class Midway {
  RefreshOnPool,
  UpdatesInFlight,
  SetterMidCall,
  ShutdownLogRead,
  CancellationTokenRead,
  LoggerBusy,
  CreationPaused,
  CategoryPaused,
  StaticObjectMaking,
  HandlerReleasing
};
enum class MidEnd { ReenableAndDestroy, Exit, DestroyAndUnderscoreExit, ForkWithHooks, SetAndReadBack };

constexpr int kPausePoints = 14;
constexpr int kCategoryPausePoints = 10;
struct MidwayCase {
  Midway state;
  // CreationPaused: the allocation after the creator returned, from 1;
  // CategoryPaused: the allocation of the category lookup, from 1.
  int pausePoint;
};
MidwayCase midwayCase(int index) {
  if (index < 6) return {static_cast<Midway>(index), 0};
  if (index < 6 + kPausePoints) return {Midway::CreationPaused, index - 5};
  if (index < 6 + kPausePoints + kCategoryPausePoints) return {Midway::CategoryPaused, index - 5 - kPausePoints};
  if (index == 6 + kPausePoints + kCategoryPausePoints) return {Midway::StaticObjectMaking, 0};
  return {Midway::HandlerReleasing, 0};
}
constexpr int kMidwayCases = 6 + kPausePoints + kCategoryPausePoints + 2;
bool midwayPauses(Midway s) { return s == Midway::CreationPaused || s == Midway::CategoryPaused; }
bool midwayObservers(Midway s) {
  return s == Midway::RefreshOnPool || s == Midway::UpdatesInFlight || s == Midway::SetterMidCall;
}

struct Answer : Tracked {
  int value = 42;
};
struct PausedTag {};
std::atomic<int> gPausePoint{0};
std::atomic<bool> gPaused{false};
std::atomic<int> gAnswerTeardowns{0};

[[maybe_unused]] void pauseInAllocation() {
  if (!inCaseParent()) return;
  gPaused = true;
  holdHereInParent();
}

Singleton<Answer, PausedTag, MatrixRegistry>& answer() {
  static Singleton<Answer, PausedTag, MatrixRegistry> s(
      [] {
        auto* p = new Answer;
        tPauseAtAllocation = gPausePoint.load();
        return p;
      },
      [](Answer* p) {
        ++gAnswerTeardowns;
        tearDown(p);
      });
  return s;
}

// A process-wide object whose constructor, on another thread of the
// parent, is still running at the fork.
std::atomic<bool> gHoldInStaticConstructor{false};
struct MadeOnce {
  MadeOnce() {
    if (gHoldInStaticConstructor.load()) holdHereInParent();
  }
  int value = 42;
};
struct MadeOnceTag {};

// A log handler whose release, on another thread of the parent, is still
// running at the fork: a configuration change dropped it from a category.
constexpr const char* kReleasedCategory = "drosk_fork_matrix_released_handler";
std::atomic<bool> gHoldInHandlerRelease{false};
struct HoldingHandler : LogHandler {
  ~HoldingHandler() override {
    if (gHoldInHandlerRelease.load()) holdHereInParent();
  }
  void handleMessage(const LogMessage&, const LogCategory*) override {}
  void flush() override {}
  LogHandlerConfig getConfig() const override { return LogHandlerConfig("holding"); }
};

// Two new categories, a parent and its child, with long names (each name
// is an allocation of its own), made by the paused thread.
constexpr const char* kPausedParent = "drosk_fork_matrix_paused_parent";
constexpr const char* kPausedLeaf = "drosk_fork_matrix_paused_parent.paused_leaf_category";

// Every category linked into the tree is the one the map gives for its
// name; a category made but not yet entered, or entered twice, is not.
bool categoryTreeWhole(const LogCategory& category) {
  if (LoggerRegistry::get().getCategoryOrNull(category.getName()) != &category) return false;
  bool whole = true;
  category.forEachChild([&](const LogCategory& c) { whole = whole && categoryTreeWhole(c); });
  return whole;
}

// What the observer states build in the parent.
struct Graph {
  observer::SimpleObservable<int> z{0};
  observer::SimpleObservable<int> a{0};
  observer::SimpleObservable<int> b{0};
  observer::Observer<int> zSeen = z.getObserver();
  std::optional<observer::Observer<int>> slow;  // its creator holds in the parent at 1
  observer::Observer<int> aSeen = a.getObserver();
  std::optional<observer::Observer<int>> aTimesTen;
  observer::Observer<int> bSeen = b.getObserver();
};
Graph* gGraph = nullptr;

bool waitForUpdates() { return observer_detail::ObserverManager::tryWaitForAllUpdatesFor(std::chrono::seconds(15)); }

// A change made in the child reaches a new observer of it.
void setAndReadBack() {
  observer::SimpleObservable<int> source(1);
  auto seen = source.getObserver();
  auto doubled = observer::makeObserver([seen] { return **seen * 2; });
  source.setValue(21);
  if (!waitForUpdates()) childFails("a change did not spread");
  if (**doubled != 42) childFails("a change did not reach its observer");
}

// What the child does first with what it inherited.
void useMidway(const MidwayCase& c) {
  switch (c.state) {
    case Midway::RefreshOnPool: {
      auto& g = *gGraph;
      if (!waitForUpdates()) childFails("the inherited updates did not spread");
      if (**g.zSeen != 1 || **(*g.slow) != 1) childFails("the refresh lost in the fork was not redone");
      g.z.setValue(2);
      if (!waitForUpdates()) childFails("a change did not spread");
      if (**(*g.slow) != 2) childFails("a change did not reach the observer refreshed at the fork");
      auto over = observer::makeObserver([slow = *g.slow] { return **slow + 1; });
      if (**over != 3) childFails("an observer over the refreshed one is wrong");
      return;
    }
    case Midway::UpdatesInFlight: {
      auto& g = *gGraph;
      if (!waitForUpdates()) childFails("the inherited updates did not spread");
      if (**g.bSeen != 1) childFails("the queued change was lost");
      if (**g.aSeen != 1 || **(*g.aTimesTen) != 10) childFails("the change at the version step was lost");
      if (**(*g.slow) != 1) childFails("the refresh lost in the fork was not redone");
      for (int v = 2; v <= 4; ++v) {
        g.a.setValue(v);
        if (!waitForUpdates()) childFails("a change did not spread");
        if (**g.aSeen != v || **(*g.aTimesTen) != v * 10) childFails("a later change did not reach its observers");
      }
      return;
    }
    case Midway::SetterMidCall: {
      auto& g = *gGraph;
      g.a.setValue(-1);
      if (!waitForUpdates()) childFails("a change did not spread");
      if (**g.aSeen != -1) childFails("the child's own change was lost");
      return;
    }
    case Midway::ShutdownLogRead:
    case Midway::CancellationTokenRead:
      if (!first().try_get()) childFails("no instance");
      (void)matrixRegistry().getShutdownLog().size();
      (void)matrixRegistry().getDestructionCancellationToken();
      return;
    case Midway::LoggerBusy:
      (void)LoggerRegistry::get().getCategory("drosk.fork.matrix.child");
      DROSK_LOG(ERR) << "a record from the child";
      return;
    case Midway::CreationPaused: {
      auto instance = answer().try_get();
      if (!instance || instance->value != 42) childFails("the paused creation gave no instance");
      return;
    }
    case Midway::CategoryPaused: {
      auto& root = *LoggerRegistry::get().getCategory("");
      if (!categoryTreeWhole(root)) childFails("the inherited category tree and map disagree");
      auto* leaf = LoggerRegistry::get().getCategory(kPausedLeaf);
      if (leaf->getName() != kPausedLeaf || leaf->getParent() != LoggerRegistry::get().getCategory(kPausedParent))
        childFails("the paused category is wrong");
      if (!categoryTreeWhole(root)) childFails("the category tree and map disagree");
      DROSK_LOG(ERR) << "a record from the child";
      return;
    }
    case Midway::StaticObjectMaking:
      if (createGlobal<MadeOnce, MadeOnceTag>().value != 42) childFails("the object being made is wrong");
      return;
    case Midway::HandlerReleasing: {
      auto& registry = LoggerRegistry::get();
      if (!registry.getCategory(kReleasedCategory)->getHandlers().empty()) childFails("the handler was not dropped");
      if (!categoryTreeWhole(*registry.getCategory(""))) childFails("the category tree and map disagree");
      if (registry.getConfig().categoryConfigs.count("") == 0) childFails("the configuration lacks the root");
      LogConfig config;
      config.categoryConfigs[kReleasedCategory] = LogCategoryConfig(LogLevel::ERR, false, {});
      registry.updateConfig(config);
      DROSK_LOG(ERR) << "a record from the child";
      return;
    }
  }
}

void expectOneTeardown(const MidwayCase& c) {
  if (c.state == Midway::CreationPaused && gAnswerTeardowns.load() != 1) childFails("not one teardown");
}

[[noreturn]] void runMidwayChild(const MidwayCase& c, MidEnd end) {
  // A hang ends the child. The bound is far above what a child takes even
  // in the sanitizer trees on a loaded machine (a few seconds), so only a
  // hang reaches it.
  alarm(60);
  auto& registry = midwayObservers(c.state) ? SingletonRegistry::singleton() : matrixRegistry();
  switch (end) {
    case MidEnd::ReenableAndDestroy:
      useMidway(c);
      registry.destroyInstances();
      expectOneTeardown(c);
      registry.reenableInstances();
      setAndReadBack();
      registry.destroyInstances();
      std::_Exit(0);
    case MidEnd::Exit:
      // A change left to spread while the child exits.
      if (midwayObservers(c.state)) gGraph->a.setValue(7);
      else if (c.state == Midway::CreationPaused && !answer().try_get()) childFails("no instance");
      else if (c.state == Midway::CategoryPaused || c.state == Midway::StaticObjectMaking ||
               c.state == Midway::HandlerReleasing)
        useMidway(c);
      std::exit(0);
    case MidEnd::DestroyAndUnderscoreExit:
      useMidway(c);
      registry.destroyInstances();
      expectOneTeardown(c);
      std::_Exit(0);
    case MidEnd::ForkWithHooks: {
      useMidway(c);
      const pid_t grandchild = forkWithHooks();
      if (grandchild == 0) {
        alarm(60);
        std::exit(0);
      }
      if (reap(grandchild, 90s) != 0) childFails("the grandchild failed");
      std::exit(0);
    }
    case MidEnd::SetAndReadBack:
      useMidway(c);
      setAndReadBack();
      std::_Exit(0);
  }
  std::_Exit(71);
}

// Waits (boundedly) for a condition another thread makes true.
template <class F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

[[noreturn]] void runMidwayCase(const MidwayCase& c, MidEnd end) {
  alarm(240);
  gCaseParent = getpid();
  Event held;
  Event release;
  Event forksDone;
  gHeld = &held;
  gRelease = &release;
  std::thread busy;
  std::atomic<bool> stop{false};
  std::atomic<long> rounds{0};
  // The states whose thread loops: several children, each forked at
  // another point of its loop.
  int forks = 1;

  switch (c.state) {
    case Midway::RefreshOnPool:
    case Midway::UpdatesInFlight:
    case Midway::SetterMidCall: {
      gGraph = new Graph();  // shared with the child; never destroyed
      auto& g = *gGraph;
      if (c.state == Midway::SetterMidCall) {
        busy = std::thread([&] {
          for (int v = 1; !stop.load(); ++v) {
            g.a.setValue(v);
            ++rounds;
          }
        });
        if (!eventually([&] { return rounds.load() > 100; })) std::_Exit(3);
        forks = 6;
        held.post();
        break;
      }
      g.slow.emplace(observer::makeObserver([zSeen = g.zSeen] {
        const int v = **zSeen;
        if (v == 1) holdHereInParent();
        return v;
      }));
      g.aTimesTen.emplace(observer::makeObserver([aSeen = g.aSeen] { return **aSeen * 10; }));
      g.z.setValue(1);  // its refresh holds on a pool thread
      if (!held.wait()) std::_Exit(3);
      if (c.state == Midway::UpdatesInFlight) {
        // The next-queue thread takes a's change and waits at the version
        // step behind the refresh; b's change is queued behind it.
        g.a.setValue(1);
        if (!eventually([] { return observer_detail::ObserverManager::nextQueue().size() == 0; })) std::_Exit(3);
        g.b.setValue(1);
      }
      held.post();
      break;
    }
    case Midway::ShutdownLogRead:
      if (!first().try_get()) std::_Exit(2);
      for (int i = 0; i < 20000; ++i) matrixRegistry().addToShutdownLog("line of a long shutdown log");
      busy = std::thread([&] {
        while (!stop.load()) {
          (void)matrixRegistry().getShutdownLog().size();
          ++rounds;
        }
      });
      if (!eventually([&] { return rounds.load() > 2; })) std::_Exit(3);
      forks = 6;
      held.post();
      break;
    case Midway::CancellationTokenRead:
      if (!first().try_get()) std::_Exit(2);
      busy = std::thread([&] {
        while (!stop.load()) {
          (void)matrixRegistry().getDestructionCancellationToken();
          ++rounds;
        }
      });
      if (!eventually([&] { return rounds.load() > 100; })) std::_Exit(3);
      forks = 6;
      held.post();
      break;
    case Midway::LoggerBusy:
      // Looks categories up, making some, in a loop (the category map's
      // lock, held exclusively to make one).
      busy = std::thread([&] {
        while (!stop.load()) {
          auto* category = LoggerRegistry::get().getCategory("drosk.fork.matrix." + std::to_string(rounds.load() % 64));
          (void)category;
          ++rounds;
        }
      });
      if (!eventually([&] { return rounds.load() > 100; })) std::_Exit(3);
      forks = 6;
      held.post();
      break;
    case Midway::CreationPaused:
      gPausePoint = c.pausePoint;
      busy = std::thread([&held, &forksDone] {
        (void)answer().try_get();
        tPauseAtAllocation = 0;
        // Fewer allocations than the point: the fork finds the creation done.
        if (!gPaused.load()) held.post();
        // Stays until the forks are done: they find this thread in the
        // creation or just after it, never on its way out.
        forksDone.wait();
      });
      break;
    case Midway::CategoryPaused:
      busy = std::thread([&held, &forksDone, point = c.pausePoint] {
        tPauseAtAllocation = point;
        (void)LoggerRegistry::get().getCategory(kPausedLeaf);
        tPauseAtAllocation = 0;
        if (!gPaused.load()) held.post();
        forksDone.wait();
      });
      break;
    case Midway::StaticObjectMaking:
      gHoldInStaticConstructor = true;
      busy = std::thread([] { (void)createGlobal<MadeOnce, MadeOnceTag>(); });
      break;
    case Midway::HandlerReleasing:
      LoggerRegistry::get().getCategory(kReleasedCategory)->addHandler(std::make_shared<HoldingHandler>());
      gHoldInHandlerRelease = true;
      busy = std::thread([] {
        LogConfig config;
        config.categoryConfigs[kReleasedCategory] = LogCategoryConfig(LogLevel::WARN, true, {});
        LoggerRegistry::get().updateConfig(config);
      });
      break;
  }
  if (!held.wait()) std::_Exit(3);

  int failed = 0;
  for (int i = 0; i < forks; ++i) {
    int child = -2;
    std::atomic<bool> forked{false};
    const auto retriesBefore = detail::ForkAwareLock::forkRetries();
    std::thread forker([&] {
      letOtherThreadsSettle();
      const pid_t pid = ::fork();
      if (pid == 0) runMidwayChild(c, end);
      forked = true;
      child = reap(pid, std::chrono::seconds(120));
    });
    // A handler's own code runs under no lock that a fork takes: the fork
    // goes through while it runs.
    if (c.state == Midway::HandlerReleasing && !eventually([&] { return forked.load(); })) std::_Exit(4);
    if (midwayPauses(c.state) && gPaused.load()) {
      // Stopped inside a short section, the thread holds the fork back:
      // it goes on once the fork waits for it.
      if (!eventually([&] { return forked.load() || detail::ForkAwareLock::forkRetries() > retriesBefore; }))
        std::_Exit(4);
      release.post();
    }
    forker.join();
    if (child != 0) {
      std::fprintf(stderr, "child %d ended with %d\n", i, child);
      ++failed;
    }
    if (forks > 1) std::this_thread::sleep_for(std::chrono::milliseconds(3 + 7 * i));
  }
  stop = true;
  forksDone.post();
  release.post();
  if (busy.joinable()) busy.join();
  if (midwayObservers(c.state)) observer_detail::ObserverManager::waitForAllUpdates();
  std::_Exit(failed == 0 ? 0 : 1);
}

class ForkMidwayMatrixDeathTest : public ::testing::TestWithParam<std::tuple<int, MidEnd>> {};

TEST_P(ForkMidwayMatrixDeathTest, TheChildNeitherHangsNorLosesAcceptedUpdates) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto [index, end] = GetParam();
  const auto c = midwayCase(index);
  // The address sanitizer's allocator is not fork-safe (see above): a child
  // forked while another thread allocates may start with its lock held.
  // These states fork beside a thread that allocates all the time.
  const bool allocatingBeside =
      c.state == Midway::SetterMidCall || c.state == Midway::ShutdownLogRead || c.state == Midway::LoggerBusy;
  if (kAddressSanitizer && (allocatingBeside || (midwayObservers(c.state) && end == MidEnd::ForkWithHooks))) {
    GTEST_SKIP() << "the address sanitizer's allocator is not fork-safe here";
  }
  // The thread sanitizer's runtime, in a child of a parent that allocated
  // on another thread at the fork, now and then hangs once the child
  // starts threads of its own (about one such child in a few hundred).
  if (kThreadSanitizer && allocatingBeside) {
    GTEST_SKIP() << "the thread sanitizer's runtime is not fork-safe here";
  }
  EXPECT_EXIT(runMidwayCase(c, end), ::testing::ExitedWithCode(0), "");
}

std::string midwayName(const ::testing::TestParamInfo<std::tuple<int, MidEnd>>& info) {
  static const char* const kStates[] = {"RefreshOnPool",         "UpdatesInFlight", "SetterMidCall", "ShutdownLogRead",
                                        "CancellationTokenRead", "LoggerBusy"};
  static const char* const kEnds[] = {"ReenableAndDestroy", "Exit", "DestroyAndUnderscoreExit", "ForkWithHooks",
                                      "SetAndReadBack"};
  const auto c = midwayCase(std::get<0>(info.param));
  std::string name = c.state == Midway::CreationPaused   ? "CreationPausedAt" + std::to_string(c.pausePoint)
                     : c.state == Midway::CategoryPaused ? "CategoryPausedAt" + std::to_string(c.pausePoint)
                     : c.state == Midway::StaticObjectMaking ? std::string("StaticObjectMaking")
                     : c.state == Midway::HandlerReleasing   ? std::string("HandlerReleasing")
                                                             : kStates[static_cast<int>(c.state)];
  return name + "_" + kEnds[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(EveryMidway, ForkMidwayMatrixDeathTest,
                         ::testing::Combine(::testing::Range(0, kMidwayCases),
                                            ::testing::Values(MidEnd::ReenableAndDestroy, MidEnd::Exit,
                                                              MidEnd::DestroyAndUnderscoreExit,
                                                              MidEnd::ForkWithHooks, MidEnd::SetAndReadBack)),
                         midwayName);

// ---- The fork's own treatment of each kind of lock ----
//
// A short-hold lock that another thread holds over a change of two fields
// makes the fork wait until the change is done; one the forking thread
// holds itself does not; a reset-kind lock never does (it may be held for
// as long as user code runs) and is free in the child. And the fork lets
// go of everything it took while it waits, so a thread inside a short
// section that needs what a fork handler takes still gets it.

enum class LockCase {
  ShortHeldElsewhere,
  ShortSharedHeldElsewhere,
  ShortHeldByForker,
  ShortSharedHeldByForker,
  ResetHeldElsewhere,
  ShortHolderNeedsHandlersLock
};

struct TwoFields {
  int a = 0;
  int b = 0;
};

template <class Lock>
bool freeNow(Lock& lock) {
  if (!lock.try_lock()) return false;
  lock.unlock();
  return true;
}

// Sets a, waits until the fork waits for the lock, then (after taking
// `alsoTake`, if given) sets b: a child must see both or neither.
template <class Lock>
void changeBothUnder(Lock& lock, TwoFields& f, Event& inside, std::mutex* alsoTake) {
  std::lock_guard g(lock);
  const auto before = detail::ForkAwareLock::forkRetries();
  f.a = 1;
  inside.post();
  if (!eventually([&] { return detail::ForkAwareLock::forkRetries() > before; })) std::_Exit(5);
  if (alsoTake != nullptr) {
    std::lock_guard also(*alsoTake);
  }
  f.b = 1;
}

template <class Lock>
[[noreturn]] void forkAndCheck(Lock& lock, TwoFields& f, bool forkerHolds) {
  const pid_t pid = forkWithHooks();
  if (pid == 0) {
    alarm(60);
    if (f.a != f.b) childFails("the child found a change half-done");
    if (forkerHolds) lock.unlock();
    if (!freeNow(lock)) childFails("the lock is held in the child");
    std::_Exit(0);
  }
  if (forkerHolds) lock.unlock();
  const int child = reap(pid, 120s);
  if (!freeNow(lock)) std::_Exit(6);
  std::_Exit(child == 0 ? 0 : 1);
}

[[noreturn]] void runLockCase(LockCase c) {
  alarm(240);
  gCaseParent = getpid();
  static TwoFields fields;
  static ShortForkAwareMutex shortLock;
  static ShortForkAwareSharedMutex shortShared;
  static ForkAwareMutex resetLock;
  static Event inside;
  static Event done;
  switch (c) {
    case LockCase::ShortHeldElsewhere:
      std::thread([] { changeBothUnder(shortLock, fields, inside, nullptr); }).detach();
      if (!inside.wait()) std::_Exit(3);
      forkAndCheck(shortLock, fields, false);
    case LockCase::ShortSharedHeldElsewhere:
      std::thread([] { changeBothUnder(shortShared, fields, inside, nullptr); }).detach();
      if (!inside.wait()) std::_Exit(3);
      forkAndCheck(shortShared, fields, false);
    case LockCase::ShortHeldByForker:
      shortLock.lock();
      forkAndCheck(shortLock, fields, true);
    case LockCase::ShortSharedHeldByForker: {
      shortShared.lock_shared();
      const pid_t pid = forkWithHooks();
      if (pid == 0) {
        alarm(60);
        shortShared.unlock_shared();
        if (!freeNow(shortShared)) childFails("the lock is held in the child");
        std::_Exit(0);
      }
      shortShared.unlock_shared();
      const int child = reap(pid, 120s);
      std::_Exit(child == 0 && freeNow(shortShared) ? 0 : 1);
    }
    case LockCase::ResetHeldElsewhere: {
      // Held until after the fork: a fork that waited for it would hang.
      std::thread t([] {
        std::lock_guard g(resetLock);
        inside.post();
        done.wait(120s);
      });
      if (!inside.wait()) std::_Exit(3);
      const pid_t pid = forkWithHooks();
      if (pid == 0) {
        alarm(60);
        if (!freeNow(resetLock)) childFails("the lock is held in the child");
        std::_Exit(0);
      }
      const int child = reap(pid, 120s);
      done.post();
      t.join();
      std::_Exit(child == 0 && freeNow(resetLock) ? 0 : 1);
    }
    case LockCase::ShortHolderNeedsHandlersLock: {
      // A fork handler takes this lock in its preparation; the thread in
      // the short section needs it before it can finish.
      static std::mutex handlerLock;
      static int handle;
      ForkHooks::registerHandler(
          &handle,
          [] {
            handlerLock.lock();
            return true;
          },
          [] { handlerLock.unlock(); }, [] { handlerLock.unlock(); });
      std::thread([] { changeBothUnder(shortLock, fields, inside, &handlerLock); }).detach();
      if (!inside.wait()) std::_Exit(3);
      forkAndCheck(shortLock, fields, false);
    }
  }
  std::_Exit(71);
}

class ForkLockKindDeathTest : public ::testing::TestWithParam<LockCase> {};

TEST_P(ForkLockKindDeathTest, TheChildFindsTheLockFreeAndItsDataWhole) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runLockCase(GetParam()), ::testing::ExitedWithCode(0), "");
}

std::string lockCaseName(const ::testing::TestParamInfo<LockCase>& info) {
  static const char* const kNames[] = {"ShortHeldElsewhere",      "ShortSharedHeldElsewhere", "ShortHeldByForker",
                                       "ShortSharedHeldByForker", "ResetHeldElsewhere",       "ShortHolderNeedsHandlersLock"};
  return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(EveryKind, ForkLockKindDeathTest,
                         ::testing::Values(LockCase::ShortHeldElsewhere, LockCase::ShortSharedHeldElsewhere,
                                           LockCase::ShortHeldByForker, LockCase::ShortSharedHeldByForker,
                                           LockCase::ResetHeldElsewhere, LockCase::ShortHolderNeedsHandlersLock),
                         lockCaseName);

}  // namespace
}  // namespace drosk
