#include "drosk/fibers/FiberScheduler.h"
#include "drosk/fibers/TimeoutHandler.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <tuple>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "drosk/io/async/IoLoop.h"
#include "drosk/logging/LogStreamProcessor.h"
#include "drosk/logging/LoggerRegistry.h"

#if defined(__SANITIZE_ADDRESS__)
#define FIBER_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FIBER_TEST_ASAN 1
#endif
#endif
#ifdef FIBER_TEST_ASAN
#include <sanitizer/asan_interface.h>
// Locals on fake stacks, so that the fibers' fake-stack handling is used.
extern "C" const char* __asan_default_options() { return "detect_stack_use_after_return=1"; }
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif

namespace drosk::fibers {
namespace {

std::unique_ptr<FiberScheduler> makeManager(SimpleLoopController** controller) {
  auto c = std::make_unique<SimpleLoopController>();
  *controller = c.get();
  return std::make_unique<FiberScheduler>(std::move(c));
}

TEST(Fibers, BatonsSuspendFibersAndOtherFibersRunMeanwhile) {
  SimpleLoopController* loop;
  auto manager = makeManager(&loop);
  std::vector<std::string> log;
  Baton baton;
  manager->addTask([&] {
    log.push_back("a waits");
    EXPECT_TRUE(FiberScheduler::getCurrentFiberScheduler()->onFiber());
    baton.wait();
    log.push_back("a resumed");
  });
  manager->addTask([&] {
    log.push_back("b posts");
    baton.post();
    log.push_back("b done");
  });
  manager->loopUntilNoReady();
  EXPECT_EQ(log, (std::vector<std::string>{"a waits", "b posts", "b done", "a resumed"}));
  EXPECT_FALSE(manager->hasTasks());
  EXPECT_EQ(manager->fibersAllocated(), 2u);
  EXPECT_EQ(manager->fibersPoolSize(), 2u);
  EXPECT_EQ(FiberScheduler::getCurrentFiberScheduler(), nullptr);
}

// The current manager belongs to the thread running it: a manager looping
// on another thread is current there and nowhere else, and a thread with
// none running runs runOnCallerStack's function directly.
TEST(Fibers, TheCurrentManagerIsThatOfTheCallingThread) {
  SimpleLoopController* loop;
  auto manager = makeManager(&loop);
  FiberScheduler* onItsThread = nullptr;
  FiberScheduler* onAnotherThread = &*manager;
  int direct = 0;
  manager->addTask([&] {
    onItsThread = FiberScheduler::getCurrentFiberScheduler();
    std::thread([&] {
      onAnotherThread = FiberScheduler::getCurrentFiberScheduler();
      direct = manager->runOnCallerStack([] { return 7; });
    }).join();
  });
  std::thread([&] { manager->loopUntilNoReady(); }).join();
  EXPECT_EQ(onItsThread, &*manager);
  EXPECT_EQ(onAnotherThread, nullptr);
  EXPECT_EQ(direct, 7);
  EXPECT_EQ(FiberScheduler::getCurrentFiberScheduler(), nullptr);
  // And on this thread likewise, while another thread sees none.
  onItsThread = nullptr;
  onAnotherThread = &*manager;
  manager->addTask([&] {
    onItsThread = FiberScheduler::getCurrentFiberScheduler();
    std::thread([&] { onAnotherThread = FiberScheduler::getCurrentFiberScheduler(); }).join();
  });
  manager->loopUntilNoReady();
  EXPECT_EQ(onItsThread, &*manager);
  EXPECT_EQ(onAnotherThread, nullptr);
}

TEST(Fibers, RemoteTasksAndRemotePostsWakeTheLoop) {
  SimpleLoopController* loop;
  auto manager = makeManager(&loop);
  Baton baton;
  std::atomic<int> stage{0};
  std::thread driver([&] { loop->loop(); });
  manager->add([&] {
    stage = 1;
    baton.wait();  // posted from the test thread
    stage = 2;
    loop->stop();
  });
  while (stage.load() != 1) std::this_thread::yield();
  baton.post();
  driver.join();
  EXPECT_EQ(stage.load(), 2);
}

TEST(Fibers, RunOnCallerStackAndExceptionsAndContext) {
  SimpleLoopController* loop;
  auto manager = makeManager(&loop);
  int got = 0;
  std::string thrown, reported;
  manager->setExceptionCallback([&](std::exception_ptr e, std::string_view context) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      reported = std::string(context) + ": " + ex.what();
    }
  });
  auto ctx = std::make_shared<RequestContext>();
  {
    RequestContextScopeGuard g(ctx);
    manager->addTask([&] {
      EXPECT_EQ(RequestContext::saveContext(), ctx);
      got = manager->runOnCallerStack([] { return 41 + 1; });
      try {
        manager->runOnCallerStack([]() -> int { throw std::runtime_error("on the manager stack"); });
      } catch (const std::runtime_error& e) {
        thrown = e.what();
      }
      throw std::logic_error("escaped");
    });
  }
  manager->loopUntilNoReady();
  EXPECT_EQ(got, 42);
  EXPECT_EQ(thrown, "on the manager stack");
  EXPECT_EQ(reported, "running Fiber func_/resultFunc_: escaped");
  EXPECT_EQ(RequestContext::saveContext(), nullptr);
  EXPECT_EQ(manager->fibersPoolSize(), 1u);  // the fiber went back to the pool
}

// A fiber that starts in the thread's own context and installs another one
// keeps it across its suspensions, while the manager's stack goes on in the
// thread's context; the same when the fiber's context differs to begin with.
TEST(Fibers, AContextInstalledOnAFiberStaysWithTheFiber) {
  SimpleLoopController* loop;
  auto manager = makeManager(&loop);
  auto outer = std::make_shared<RequestContext>();
  auto mine = std::make_shared<RequestContext>();
  for (const bool startInOuter : {true, false}) {
    SCOPED_TRACE(startInOuter);
    RequestContextScopeGuard g(outer);
    std::vector<std::shared_ptr<RequestContext>> seen;
    {
      RequestContextScopeGuard start(startInOuter ? outer : std::shared_ptr<RequestContext>());
      manager->addTask([&] {
        RequestContext::setContext(mine);
        seen.push_back(manager->runOnCallerStack([] { return RequestContext::saveContext(); }));
        seen.push_back(RequestContext::saveContext());
        seen.push_back(manager->runOnCallerStack([] { return RequestContext::saveContext(); }));
        seen.push_back(RequestContext::saveContext());
      });
    }
    manager->loopUntilNoReady();
    EXPECT_EQ(seen, (std::vector<std::shared_ptr<RequestContext>>{outer, mine, outer, mine}));
    EXPECT_EQ(RequestContext::saveContext(), outer);
  }
}

TEST(Fibers, ObserversSeeEachRun) {
  struct Count : ExecutionObserver {
    int starts = 0, stops = 0;
    void notifyStart(std::uintptr_t, CallbackType) noexcept override { ++starts; }
    void notifyStop(std::uintptr_t, CallbackType) noexcept override { ++stops; }
  } count;
  SimpleLoopController* loop;
  auto manager = makeManager(&loop);
  manager->addObserver(&count);
  manager->addTask([] {});
  manager->loopUntilNoReady();
  manager->removeObserver(&count);
  manager->addTask([] {});
  manager->loopUntilNoReady();
  EXPECT_EQ(count.starts, 1);
  EXPECT_EQ(count.stops, 1);
}

std::unique_ptr<FiberScheduler> makeManager(FiberScheduler::Options options) {
  return std::make_unique<FiberScheduler>(std::make_unique<SimpleLoopController>(), options);
}

// Uses about `bytes` of stack below the caller's frame.
// Every byte of the pad is written: a compiler keeps only the bytes a frame
// touches, and the measurement sees only bytes that changed.
int useStack(std::size_t bytes) {
  volatile char pad[1024];
  for (auto& c : pad) c = static_cast<char>(bytes);
  if (bytes <= sizeof pad) return pad[0];
  return useStack(bytes - sizeof pad) + pad[0];
}

TEST(FiberStacks, MeasuredTasksRaiseTheHighWatermark) {
  if (!FiberScheduler::fillsStacksToMeasure())
    GTEST_SKIP() << "stacks are not pattern-filled under the address sanitizer";
  FiberScheduler::Options options;
  options.measureEvery = 3;
  auto manager = makeManager(options);
  // Tasks 1 and 2 are not measured; task 3 reuses their pooled fiber.
  for (int i = 0; i < 2; ++i) manager->addTask([] { useStack(8 * 1024); });
  manager->loopUntilNoReady();
  EXPECT_EQ(manager->stackHighWatermark(), 0u);
  manager->addTask([] {});
  manager->loopUntilNoReady();
  const std::size_t shallow = manager->stackHighWatermark();
  EXPECT_GT(shallow, 0u);
  EXPECT_LT(shallow, 8u * 1024);
  // Tasks 4 and 5 are not measured; task 6 recurses deeply on a fresh fiber.
  for (int i = 0; i < 2; ++i) manager->addTask([] {});
  manager->addTask([] { useStack(24 * 1024); });
  manager->loopUntilNoReady();
  EXPECT_GE(manager->stackHighWatermark(), shallow + 24 * 1024);
  EXPECT_LT(manager->stackHighWatermark(), options.stackSize - 64);
  EXPECT_EQ(manager->fibersAllocated(), 3u);
}

// Waits on the baton about `bytes` of stack below the caller's frame.
int waitDeep(Baton& baton, std::size_t bytes) {
  volatile char pad[1024];
  for (auto& c : pad) c = 1;
  if (bytes <= sizeof pad) {
    baton.wait();
    return pad[0];
  }
  return waitDeep(baton, bytes - sizeof pad) + pad[0];
}

TEST(FiberStacks, VerboseLevelsReportStackUse) {
  auto& registry = LoggerRegistry::get();
  const LogLevel before = registry.getCategory("")->getLevel();
  registry.setLevel("", logging::verboseLevel(4), false);
  FiberScheduler::Options options;
  options.measureEvery = 1;
  auto manager = makeManager(options);
  Baton baton;
  manager->addTask([&] { baton.wait(); });
  manager->addTask([&] { baton.post(); });
  ::testing::internal::CaptureStderr();
  manager->loopUntilNoReady();
  const std::string err = ::testing::internal::GetCapturedStderr();
  registry.setLevel("", before, false);
  EXPECT_NE(err.find("Stack usage: "), std::string::npos) << err;
  if (FiberScheduler::fillsStacksToMeasure()) {
    EXPECT_NE(err.find("Max stack usage: "), std::string::npos) << err;
  }
}

TEST(FiberStacks, SuspensionsRecordTheirStackPosition) {
  auto manager = makeManager(FiberScheduler::Options());
  Baton baton;
  std::size_t peak = 0;
  manager->addTask([&] {
    waitDeep(baton, 8 * 1024);
    peak = manager->currentFiber()->peakStackUse();
  });
  manager->addTask([&] { baton.post(); });
  manager->loopUntilNoReady();
  // Under the address sanitizer the pads may live on its heap-allocated
  // fake stack, so only the frames themselves reach the fiber's stack.
  EXPECT_GE(peak, FiberScheduler::fillsStacksToMeasure() ? 8u * 1024 : 1u);
  EXPECT_LT(peak, 64u * 1024);
  EXPECT_EQ(manager->stackHighWatermark(), peak);
}

// Runs `n` tasks that are all active at once, then lets them all finish.
void runConcurrently(FiberScheduler& manager, int n) {
  std::vector<Baton> batons(static_cast<std::size_t>(n));
  for (auto& b : batons) manager.addTask([&b] { b.wait(); });
  manager.addTask([&] {
    for (auto& b : batons) b.post();
  });
  manager.loopUntilNoReady();
}

TEST(FiberPool, ResizingFreesOnlyFibersIdleForAWholePeriod) {
  FiberScheduler::Options options;
  options.poolLimit = 1;
  options.poolTrimPeriodMs = 60'000;  // no timer here: resized by hand
  auto manager = makeManager(options);
  runConcurrently(*manager, 3);
  // With periodic shrinking the pool keeps every finished fiber.
  EXPECT_EQ(manager->fibersAllocated(), 4u);
  EXPECT_EQ(manager->fibersPoolSize(), 4u);
  // All four were active in this period: nothing is freed yet.
  manager->doFibersPoolResizing();
  EXPECT_EQ(manager->fibersPoolSize(), 4u);
  // A period with at most one active: down to the pool limit.
  manager->addTask([] {});
  manager->loopUntilNoReady();
  manager->doFibersPoolResizing();
  EXPECT_EQ(manager->fibersAllocated(), 1u);
  EXPECT_EQ(manager->fibersPoolSize(), 1u);

  // Without periodic shrinking, fibers above the limit go as they finish.
  options.poolTrimPeriodMs = 0;
  auto plain = makeManager(options);
  runConcurrently(*plain, 3);
  EXPECT_EQ(plain->fibersPoolSize(), 1u);
  EXPECT_EQ(plain->fibersAllocated(), 1u);
}

// A loop controller whose timer is an event loop's wheel, driven by hand.
class TimedLoopController : public SimpleLoopController {
 public:
  explicit TimedLoopController(IoLoop& loop) : loop_(loop) {}
  TimerWheel* timer() override { return &loop_.timer(); }

 private:
  IoLoop& loop_;
};

TEST(FiberPool, TheResizerGivesIdleStacksBackOnTheControllersTimer) {
  IoLoop loop;
  FiberScheduler::Options options;
  options.poolLimit = 1;
  options.poolTrimPeriodMs = 20;
  FiberScheduler manager(std::make_unique<TimedLoopController>(loop), options);
  runConcurrently(manager, 4);
  EXPECT_EQ(manager.fibersPoolSize(), 5u);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (manager.fibersAllocated() > 1 && std::chrono::steady_clock::now() < deadline) {
    loop.loopOnce(EVLOOP_NONBLOCK);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(manager.fibersAllocated(), 1u);
  EXPECT_EQ(manager.fibersPoolSize(), 1u);
}

// Drives the loop's timers and the manager's ready fibers until done().
bool driveUntil(IoLoop& loop, FiberScheduler& manager, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    loop.loopOnce(EVLOOP_NONBLOCK);
    manager.loopUntilNoReady();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// One handler serves several waits in turn: a wait whose time-out fires ends
// with the baton timed out (a late post is then harmless), a wait posted in
// time leaves nothing armed, and a time-out of 0 or less never fires.
TEST(FiberBatonTimeout, EndsTheWaitOnlyWhenArmedAndNotPostedFirst) {
  IoLoop loop;
  FiberScheduler manager(std::make_unique<TimedLoopController>(loop));
  Baton::TimeoutHandler handler;
  std::vector<std::string> log;
  const auto waitOn = [&](Baton& baton, const char* name) {
    manager.addTask([&, name] {
      baton.wait(handler);
      log.push_back(std::string(name) + (baton.try_wait() ? " posted" : " timed out"));
    });
  };

  Baton late;
  waitOn(late, "late");
  manager.addTask([&] { handler.scheduleTimeout(std::chrono::milliseconds(5)); });
  manager.loopUntilNoReady();
  EXPECT_TRUE(handler.isScheduled());
  ASSERT_TRUE(driveUntil(loop, manager, [&] { return !log.empty(); }));
  late.post();  // after the time-out: wakes nobody
  manager.loopUntilNoReady();
  EXPECT_TRUE(late.try_wait());

  Baton inTime;
  waitOn(inTime, "in time");
  manager.addTask([&] {
    handler.scheduleTimeout(std::chrono::hours(1));
    inTime.post();
  });
  manager.loopUntilNoReady();
  EXPECT_FALSE(handler.isScheduled());
  EXPECT_EQ(loop.timer().count(), 0u);

  for (const auto never : {std::chrono::milliseconds(0), std::chrono::milliseconds(-5)}) {
    Baton unarmed;
    const std::size_t before = log.size();
    waitOn(unarmed, "unarmed");
    manager.addTask([&] { handler.scheduleTimeout(never); });
    manager.loopUntilNoReady();
    EXPECT_FALSE(handler.isScheduled());
    EXPECT_EQ(loop.timer().count(), 0u);
    loop.loopOnce(EVLOOP_NONBLOCK);
    manager.loopUntilNoReady();
    EXPECT_EQ(log.size(), before);  // still waiting
    unarmed.post();
    manager.loopUntilNoReady();
  }

  // A wheel that cancels everything does not end the wait.
  Baton cancelled;
  waitOn(cancelled, "cancelled");
  manager.addTask([&] { handler.scheduleTimeout(std::chrono::hours(1)); });
  manager.loopUntilNoReady();
  EXPECT_EQ(loop.timer().cancelAll(), 1u);
  manager.loopUntilNoReady();
  EXPECT_EQ(log.size(), 4u);
  cancelled.post();
  manager.loopUntilNoReady();
  EXPECT_EQ(log, (std::vector<std::string>{"late timed out", "in time posted", "unarmed posted",
                                           "unarmed posted", "cancelled posted"}));
}

TEST(FiberBatonTimeout, ArmingNeedsAManagerWithATimer) {
  Baton::TimeoutHandler handler;
  EXPECT_THROW(handler.scheduleTimeout(std::chrono::milliseconds(5)), std::logic_error);
  handler.scheduleTimeout(std::chrono::milliseconds(0));  // never armed, so no manager needed
  SimpleLoopController* controller;
  auto manager = makeManager(&controller);
  bool threw = false;
  manager->addTask([&] {
    try {
      handler.scheduleTimeout(std::chrono::milliseconds(5));
    } catch (const std::logic_error&) {
      threw = true;
    }
  });
  manager->loopUntilNoReady();
  EXPECT_TRUE(threw);  // its controller has no timer
  EXPECT_FALSE(handler.isScheduled());
}

// Counts its live instances; carries a value and a text.
template <std::size_t Padding>
struct Tracked {
  static inline int live = 0;
  int value = 0;
  std::string text;
  char padding[Padding] = {};
  Tracked() { ++live; }
  Tracked(const Tracked& o) : value(o.value), text(o.text) { ++live; }
  ~Tracked() { --live; }
};

template <class T>
class FiberLocal : public ::testing::Test {};
using LocalTypes = ::testing::Types<Tracked<8>, Tracked<512>>;  // inline and on the heap
TYPED_TEST_SUITE(FiberLocal, LocalTypes);

TYPED_TEST(FiberLocal, EachFiberHasItsOwnCopyDestroyedWithItsTask) {
  using T = TypeParam;
  FiberScheduler manager(LocalType<T>(), std::make_unique<SimpleLoopController>());
  Baton baton;
  std::vector<std::string> seen;
  manager.addTask([&] {
    auto& mine = FiberScheduler::local<T>();
    mine.value = 1;
    mine.text = "parent";
    // Children start with a copy; their changes stay their own.
    manager.addTask([&] {
      auto& child = FiberScheduler::local<T>();
      seen.push_back("child " + child.text + " " + std::to_string(child.value));
      child.value = 5;
    });
    manager.addTaskRemote([&] {
      seen.push_back("remote " + FiberScheduler::local<T>().text);
    });
    baton.wait();
    seen.push_back("parent " + std::to_string(FiberScheduler::local<T>().value));
  });
  manager.addTask([&] {
    auto& other = FiberScheduler::local<T>();
    seen.push_back("other " + std::to_string(other.value) + " '" + other.text + "'");
    other.value = 2;
    baton.post();
  });
  manager.loopUntilNoReady();
  EXPECT_EQ(seen, (std::vector<std::string>{"other 0 ''", "child parent 1", "parent 1", "remote parent"}));
  EXPECT_EQ(T::live, 0);  // nothing outlives its task, pooled fibers included
  // A pooled fiber starts its next task with fresh data.
  int reused = -1;
  manager.addTask([&] { reused = FiberScheduler::local<T>().value; });
  manager.loopUntilNoReady();
  EXPECT_EQ(reused, 0);
  EXPECT_EQ(T::live, 0);
}

TEST(FiberLocal, OtherTypesAndPlainThreadsUseThePerThreadValue) {
  FiberScheduler manager(LocalType<int>(), std::make_unique<SimpleLoopController>());
  FiberScheduler::local<long>() = 7;
  long onFiber = 0;
  int* fiberInt = nullptr;
  manager.addTask([&] {
    onFiber = FiberScheduler::local<long>();  // not the manager's type
    fiberInt = &FiberScheduler::local<int>();
  });
  manager.loopUntilNoReady();
  EXPECT_EQ(onFiber, 7);
  EXPECT_NE(fiberInt, &FiberScheduler::local<int>());
}

TEST(FiberRunTime, AccumulatesOnlyWhileTheTaskRuns) {
  using namespace std::chrono;
  auto manager = makeManager(FiberScheduler::Options());
  Baton baton;
  std::optional<steady_clock::duration> beforeWait, afterWait, untracked;
  steady_clock::duration otherRan{};
  manager->addTask(
      [&] {
        std::this_thread::sleep_for(30ms);
        beforeWait = manager->currentFiber()->getRunningTime();
        baton.wait();  // the other task sleeps 300 ms meanwhile
        afterWait = manager->currentFiber()->getRunningTime();
      },
      FiberScheduler::TaskOptions{true});
  manager->addTask([&] {
    const auto start = steady_clock::now();
    untracked = manager->currentFiber()->getRunningTime();
    std::this_thread::sleep_for(300ms);
    baton.post();
    otherRan = steady_clock::now() - start;
  });
  const auto start = steady_clock::now();
  manager->loopUntilNoReady();
  const auto elapsed = steady_clock::now() - start;
  ASSERT_TRUE(beforeWait && afterWait);
  EXPECT_GE(*beforeWait, 30ms);
  EXPECT_GE(*afterWait, *beforeWait);
  // The tracked task and the other one ran one after the other on this
  // thread: the time counted while it waited would overlap the other's.
  EXPECT_GE(otherRan, 300ms);
  EXPECT_LE(*afterWait + otherRan, elapsed);
  EXPECT_FALSE(untracked);
}

TEST(FiberPreempt, SuspensionsRunThroughTheSwitchRunner) {
  struct Runner : InlineFunctionRunner {
    std::vector<std::string>* log;
    void run(Function<void()> func) override {
      log->push_back("runner in");
      func();
      log->push_back("runner out");
    }
  } runner;
  std::vector<std::string> log;
  runner.log = &log;
  auto manager = makeManager(FiberScheduler::Options());
  manager->setPreemptRunner(&runner);
  Baton baton;
  manager->addTask([&] {
    log.push_back("a waits");
    baton.wait();
    log.push_back("a resumed");
  });
  manager->addTask([&] {
    log.push_back("b posts");
    baton.post();
  });
  manager->loopUntilNoReady();
  EXPECT_EQ(log, (std::vector<std::string>{"a waits", "runner in", "b posts", "runner out", "a resumed"}));
}

TEST(FiberPreemptDeathTest, SuspendingWhileHandlingAnExceptionIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto manager = makeManager(FiberScheduler::Options());
        Baton baton;
        manager->addTask([&] {
          try {
            throw std::runtime_error("x");
          } catch (...) {
            baton.wait();
          }
        });
        manager->loopUntilNoReady();
      },
      "Check failed: fiberManager_.currentException_ == current_exception\\(\\)");
  EXPECT_DEATH(
      {
        auto manager = makeManager(FiberScheduler::Options());
        Baton baton;
        struct WaitsWhenDestroyed {
          Baton& b;
          ~WaitsWhenDestroyed() { b.wait(); }
        };
        manager->addTask([&] {
          WaitsWhenDestroyed w{baton};
          throw std::runtime_error("unwinding");
        });
        manager->loopUntilNoReady();
      },
      "Check failed: fiberManager_.numUncaughtExceptions_ == uncaught_exceptions\\(\\)");
}

TEST(FiberOptions, FrozenOptionsCarryTheHashOfAllSixFields) {
  using Options = FiberScheduler::Options;
  const Options base;
  const FiberScheduler::FrozenOptions frozen(base);
  EXPECT_EQ(frozen.token, std::hash<Options>()(base));
  // The fields hashed as one tuple, in declaration order.
  EXPECT_EQ(frozen.token,
            (TupleHasher<5, std::size_t, std::size_t, std::size_t, std::size_t, std::size_t, std::uint32_t>()(
                std::tuple(base.stackSize, base.stackScale, base.measureEvery, base.poolLimit, base.guardPages,
                           base.poolTrimPeriodMs))));
  EXPECT_EQ(FiberScheduler::FrozenOptions(base), frozen);
  // Each field on its own changes the token; swapping two fields does too.
  std::vector<Options> changed(7, base);
  changed[0].stackSize += 4096;
  changed[1].stackScale = 2;
  changed[2].measureEvery = 3;
  changed[3].poolLimit = 7;
  changed[4].guardPages = 0;
  changed[5].poolTrimPeriodMs = 100;
  changed[6].measureEvery = 5;
  changed[6].poolLimit = 9;
  Options swapped = changed[6];
  std::swap(swapped.measureEvery, swapped.poolLimit);
  changed.push_back(swapped);
  for (std::size_t i = 0; i < changed.size(); ++i) {
    const FiberScheduler::FrozenOptions other(changed[i]);
    EXPECT_NE(other.token, frozen.token) << "case " << i;
    EXPECT_FALSE(other == frozen) << "case " << i;
  }
  EXPECT_NE(FiberScheduler::FrozenOptions(changed[6]).token, FiberScheduler::FrozenOptions(swapped).token);
}

// Counts the loop runs a manager asks for, and runs none of them.
class RecordingController : public LoopController {
 public:
  void setFiberScheduler(FiberScheduler*) override {}
  void schedule() override { ++local; }
  void scheduleThreadSafe() override { ++remote; }
  bool isInLoopThread() const override { return false; }
  std::atomic<int> local{0};
  std::atomic<int> remote{0};
};

TEST(FiberRemote, RemoteRequestsAreCountedUntilTheLoopTakesThemIn) {
  auto owned = std::make_unique<RecordingController>();
  RecordingController& controller = *owned;
  FiberScheduler manager(std::move(owned));
  EXPECT_FALSE(manager.isRemoteScheduled());
  EXPECT_FALSE(manager.hasTasks());

  int ran = 0;
  std::thread([&] {
    manager.add([&] { ++ran; });
    manager.add([&] { ++ran; });  // the queue is not empty: no second request
  }).join();
  EXPECT_EQ(controller.remote.load(), 1);
  EXPECT_TRUE(manager.isRemoteScheduled());
  EXPECT_TRUE(manager.hasTasks());
  manager.loopUntilNoReady();
  EXPECT_EQ(ran, 2);
  EXPECT_FALSE(manager.isRemoteScheduled());
  EXPECT_FALSE(manager.hasTasks());

  // A waiting fiber posted from another thread comes back the same way.
  Baton baton;
  bool resumed = false;
  manager.addTask([&] {
    baton.wait();
    resumed = true;
  });
  manager.loopUntilNoReady();
  EXPECT_FALSE(manager.isRemoteScheduled());
  EXPECT_TRUE(manager.hasTasks());  // the waiting fiber is still active
  std::thread([&] { baton.post(); }).join();
  EXPECT_EQ(controller.remote.load(), 2);
  EXPECT_TRUE(manager.isRemoteScheduled());
  manager.loopUntilNoReady();
  EXPECT_TRUE(resumed);
  EXPECT_FALSE(manager.isRemoteScheduled());
  EXPECT_FALSE(manager.hasTasks());
}

struct StackRange {
  const unsigned char* lo = nullptr;
  const unsigned char* hi = nullptr;
  // Whether a whole frame record (two words) at p lies inside.
  bool holdsRecord(const void* p) const {
    const auto* c = static_cast<const unsigned char*>(p);
    return c >= lo && c + 2 * sizeof(void*) <= hi;
  }
};

StackRange threadStack() {
  pthread_attr_t attr;
  EXPECT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
  void* addr = nullptr;
  std::size_t size = 0;
  pthread_attr_getstack(&attr, &addr, &size);
  pthread_attr_destroy(&attr);
  return {static_cast<const unsigned char*>(addr), static_cast<const unsigned char*>(addr) + size};
}

// Follows frame pointers from this call's frame, checking every record
// before reading it: true when the walk leaves the fiber's stack for the
// thread's and there reaches `target`.
[[gnu::noinline]] bool frameWalkReaches(const void* target, StackRange fiber, StackRange thread) {
  auto* fp = static_cast<void* const*>(__builtin_frame_address(0));
  bool crossed = false;
  for (int i = 0; i < 256; ++i) {
    if (fp == target) return crossed;
    auto* next = static_cast<void* const*>(fp[0]);
    if (reinterpret_cast<std::uintptr_t>(next) % sizeof(void*) != 0) return false;
    const bool inFiber = fiber.holdsRecord(fp);
    if (inFiber && fiber.holdsRecord(next) && next > fp) {
      // still on the fiber
    } else if (inFiber && thread.holdsRecord(next)) {
      crossed = true;
    } else if (!inFiber && thread.holdsRecord(next) && next > fp) {
      // on the thread, going outwards
    } else {
      return false;
    }
    fp = next;
  }
  return false;
}

volatile int loopRuns = 0;

// Runs the manager's loop from a frame of its own, whose address it gives.
[[gnu::noinline]] void runLoopHere(FiberScheduler& manager, const void** frame) {
  *frame = __builtin_frame_address(0);
  manager.loopUntilNoReady();
  loopRuns = loopRuns + 1;  // not a tail call: this frame stays below the loop
}

[[gnu::noinline]] void runLoopDeeper(FiberScheduler& manager, const void** frame, int depth) {
  volatile char pad[256];
  pad[0] = static_cast<char>(depth);
  if (depth > 0) runLoopDeeper(manager, frame, depth - 1);
  else runLoopHere(manager, frame);
  loopRuns = loopRuns + pad[0];
}

TEST(FiberFrames, AFrameWalkOnAFiberGoesOnIntoTheThreadThatResumedIt) {
  auto manager = makeManager(FiberScheduler::Options());
  const StackRange thread = threadStack();
  const void* firstLoop = nullptr;
  const void* secondLoop = nullptr;
  bool firstReached = false, secondReached = false;
  Baton baton;
  manager->addTask([&] {
    Fiber* self = manager->currentFiber();
    const StackRange fiber{self->stackLimit(), self->stackLimit() + self->stackSize()};
    EXPECT_FALSE(thread.holdsRecord(__builtin_frame_address(0)));
    firstReached = frameWalkReaches(firstLoop, fiber, thread);
    baton.wait();
    // Resumed by another loop run, from deeper down the thread's stack.
    secondReached = frameWalkReaches(secondLoop, fiber, thread);
  });
  runLoopHere(*manager, &firstLoop);
  EXPECT_TRUE(firstReached);
  baton.post();
  runLoopDeeper(*manager, &secondLoop, 3);
  EXPECT_NE(firstLoop, secondLoop);
  EXPECT_TRUE(secondReached);
}

TEST(FiberSanitizerHooks, DoNothingOutsideASanitizerBuild) {
  if (kAsan) GTEST_SKIP() << "a sanitizer build: the hooks are live";
  int marker = 0;
  void* fake = &marker;
  const void* bottom = &marker;
  std::size_t size = 7;
  FiberScheduler::registerStartSwitchStackWithAsan(&fake, nullptr, 0);
  FiberScheduler::registerFinishSwitchStackWithAsan(nullptr, &bottom, &size);
  FiberScheduler::registerStartSwitchStackWithAsan(nullptr, &marker, sizeof marker);
  FiberScheduler::freeFakeStack(&marker);
  EXPECT_EQ(fake, &marker);
  EXPECT_EQ(bottom, &marker);
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(marker, 0);
}

#ifdef FIBER_TEST_ASAN
TEST(FiberSanitizerHooks, AStackPassedToANewFiberCarriesNoMarksOfTheOldOne) {
  FiberScheduler::Options options;
  options.poolLimit = 0;  // each fiber is freed as its task ends
  auto manager = makeManager(options);
  const unsigned char* firstStack = nullptr;
  manager->addTask([&] {
    Fiber* self = manager->currentFiber();
    firstStack = self->stackLimit();
    // As the frames of a fiber that never returned would leave it.
    ASAN_POISON_MEMORY_REGION(self->stackLimit() + 4096, 4096);
  });
  manager->loopUntilNoReady();
  EXPECT_EQ(manager->fibersAllocated(), 0u);
  bool poisoned = true;
  manager->addTask([&] {
    Fiber* self = manager->currentFiber();
    EXPECT_EQ(self->stackLimit(), firstStack);  // the same slot of the stack cache
    poisoned = __asan_region_is_poisoned(const_cast<unsigned char*>(self->stackLimit()), 16384) != nullptr;
  });
  manager->loopUntilNoReady();
  EXPECT_FALSE(poisoned);
}

std::size_t virtualMemorySize() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7)) * 1024;
  return 0;
}

[[gnu::noinline]] void touchLocal(volatile char* p) { p[0] = 1; }

TEST(FiberSanitizerHooks, FakeStacksOfFreedFibersAreReleased) {
  FiberScheduler::Options options;
  options.poolLimit = 0;
  auto manager = makeManager(options);
  bool fakeStackUsed = false;
  auto task = [&] {
    volatile char local[64];
    touchLocal(local);
    fakeStackUsed = __asan_addr_is_in_fake_stack(__asan_get_current_fake_stack(), const_cast<char*>(local),
                                                 nullptr, nullptr) != nullptr;
  };
  manager->addTask(task);
  manager->loopUntilNoReady();
  if (!fakeStackUsed) GTEST_SKIP() << "locals are not on fake stacks in this run";
  const std::size_t before = virtualMemorySize();
  for (int i = 0; i < 128; ++i) {
    manager->addTask(task);
    manager->loopUntilNoReady();
  }
  EXPECT_EQ(manager->fibersAllocated(), 0u);
  // Each fiber's fake stack is hundreds of KiB; kept, 128 of them would
  // show as tens of MiB.
  EXPECT_LT(virtualMemorySize(), before + (16u << 20)) << "from " << before;
}
#endif

TEST(StackCache, SizesSlotsAndFallbacks) {
  const std::size_t ps = StackCache::pagesize();
  if (ps == 4096) {
    EXPECT_EQ(StackCache::allocSize(16384, 1), 20480u);
    EXPECT_EQ(StackCache::allocSize(16384, 1) * StackCache::kNumGuarded, 2048000u);
  }
  GuardPageAllocator alloc(1);
  unsigned char* a = alloc.allocate(16384);
  EXPECT_TRUE(alloc.usesCache());
  EXPECT_TRUE(isInGuardPage(a - 1));  // the guard page sits right below
  EXPECT_FALSE(isInGuardPage(a));
  a[0] = 1;
  a[16383] = 1;
  // A different size is mapped on its own, with its own guard page.
  unsigned char* b = alloc.allocate(32768);
  EXPECT_TRUE(isInGuardPage(b - 1));
  alloc.deallocate(b, 32768);
  EXPECT_FALSE(isInGuardPage(b - 1));
  // 100 slots; the 101st stack comes from a mapping of its own.
  std::vector<unsigned char*> stacks{a};
  for (int i = 1; i < 100; ++i) stacks.push_back(alloc.allocate(16384));
  unsigned char* extra = alloc.allocate(16384);
  EXPECT_TRUE(isInGuardPage(extra - 1));
  alloc.deallocate(extra, 16384);
  for (auto* s : stacks) alloc.deallocate(s, 16384);
  // A returned slot is reused, its guard still in place.
  unsigned char* again = alloc.allocate(16384);
  EXPECT_TRUE(isInGuardPage(again - 1));
  alloc.deallocate(again, 16384);
}

TEST(StackCache, AtMostOneHundredCaches) {
  std::vector<std::unique_ptr<StackCacheEntry>> caches;
  const std::size_t before = CacheManager::instance().inUse();
  while (auto c = CacheManager::instance().getStackCache(4096, 1)) caches.push_back(std::move(c));
  EXPECT_EQ(caches.size() + before, CacheManager::kMaxInUse);
  caches.pop_back();
  EXPECT_NE(CacheManager::instance().getStackCache(4096, 1), nullptr);
}

int recurse(int n) {
  volatile char pad[512];
  pad[0] = static_cast<char>(n);
  if (n > (1 << 30)) return pad[0];  // never: the stack ends long before
  return recurse(n + 1) + pad[0];
}

TEST(FibersDeathTest, StackOverflowIntoTheGuardPageIsNamed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SimpleLoopController* loop;
        auto manager = makeManager(&loop);
        manager->addTask([] { recurse(0); });
        manager->loopUntilNoReady();
      },
      "drosk::fibers Fiber stack overflow detected.");
}

TEST(FibersDeathTest, AFaultOutsideGuardPagesPrintsNoOverflowLine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(fds[1], 2);
    SimpleLoopController* loop;
    auto manager = makeManager(&loop);
    void* p = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile char*>(p) = 1;
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string err;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);  // the fault still ended the child
  EXPECT_EQ(err.find("overflow detected"), std::string::npos) << err;
}

}  // namespace
}  // namespace drosk::fibers
