#include "utils/runtime.h"

#include "utils/exit_cleanup.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace qlix_lib::utils {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(RuntimeTest, ManyJobsComplete) {
  std::atomic<int> done{0};
  std::vector<std::future<int>> futures;
  Runtime rt(4);
  EXPECT_EQ(rt.worker_count(), 0u);  // started as jobs come
  for (int i = 0; i < 2000; ++i) {
    futures.push_back(rt.spawn([i, &done] {
      done.fetch_add(1);
      return i * 2;
    }));
  }
  for (size_t i = 0; i < futures.size(); ++i) EXPECT_EQ(futures[i].get(), static_cast<int>(i) * 2);
  EXPECT_EQ(done.load(), 2000);
  // Short jobs reuse the workers instead of starting a thread each.
  EXPECT_GE(rt.worker_count(), 1u);
  EXPECT_LT(rt.worker_count(), 100u);
}

TEST(RuntimeTest, NestedBlockingWaitsDoNotDeadlock) {
  Runtime rt(1);
  // Each level blocks its worker on a job it queued itself.
  std::function<int(int)> nest = [&](int depth) -> int {
    if (depth == 0) return 1;
    return rt.spawn([&, depth] { return nest(depth - 1); }).get() + 1;
  };
  auto f = rt.spawn([&] { return nest(8); });
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), 9);
  EXPECT_GE(rt.worker_count(), 9u);
}

TEST(RuntimeTest, BlockedWorkersDoNotStarveLaterJobs) {
  Runtime rt(2);
  // Both workers wait for a job that is queued behind them from outside
  // the pool, and one of them also for a sibling queued earlier.
  std::promise<std::shared_future<int>> later;
  auto later_future = later.get_future().share();
  auto a = rt.spawn([&] { return later_future.get().get(); });
  auto b = rt.spawn([&] {
    auto sibling = rt.spawn([&] { return later_future.get().get() + 1; });
    auto other = rt.spawn([] { return 10; });
    return sibling.get() + other.get();
  });
  std::this_thread::sleep_for(20ms);
  later.set_value(rt.spawn([] { return 5; }).share());
  ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(a.get(), 5);
  EXPECT_EQ(b.get(), 16);
}

TEST(RuntimeTest, ExceptionsReachTheFuture) {
  Runtime rt(2);
  auto f = rt.spawn([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_THROW(f.get(), std::runtime_error);
  EXPECT_EQ(rt.spawn([] { return 7; }).get(), 7);  // the worker survived
}

TEST(RuntimeTest, StopWakesSleepPromptly) {
  std::stop_source source;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    source.request_stop();
  });
  auto start = Clock::now();
  EXPECT_FALSE(sleep_for(30s, source.get_token()));
  EXPECT_LT(Clock::now() - start, 5s);

  EXPECT_FALSE(sleep_for(30s, source.get_token()));  // already stopped: at once
  start = Clock::now();
  EXPECT_TRUE(sleep_for(50ms, std::stop_token{}));
  EXPECT_GE(Clock::now() - start, 50ms);
}

TEST(RuntimeTest, DestructorStopsRunningJobsAndRunsQueuedOnes) {
  std::atomic<bool> saw_stop{false};
  std::atomic<int> queued_ran{0};
  auto start = Clock::now();
  {
    Runtime rt(1);
    rt.spawn([&] { saw_stop = !sleep_for(30s, rt.stop_token()); });
    for (int i = 0; i < 3; ++i) rt.spawn([&] { queued_ran.fetch_add(1); });
  }
  EXPECT_TRUE(saw_stop.load());
  EXPECT_EQ(queued_ran.load(), 3);
  EXPECT_LT(Clock::now() - start, 5s);
}

// Exit clean-up registered by code that holds no runtime wakes the watcher
// of the runtime that handles interrupts, and no other; once that runtime
// is gone there is nothing to wake.
TEST(RuntimeTest, ExitCleanUpWakesOnlyTheRuntimeThatHandlesInterrupts) {
  Runtime other(1);
  {
    Runtime rt(1);
    rt.install_interrupt_handler();
    ExitPathGuard guard("/nonexistent/qlix-runtime-test-a");
    EXPECT_TRUE(rt.watching_interrupts());
    EXPECT_FALSE(other.watching_interrupts());
  }
  ExitPathGuard after("/nonexistent/qlix-runtime-test-b");
  EXPECT_FALSE(other.watching_interrupts());
}

TEST(RuntimeTest, InterruptRequestsStopThenSecondSignalExits) {
  {
    Runtime rt(1);
    rt.install_interrupt_handler();
    ASSERT_FALSE(rt.stop_token().stop_requested());
    raise(SIGTERM);
    auto end = Clock::now() + 5s;
    while (!rt.stop_token().stop_requested() && Clock::now() < end) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(rt.stop_token().stop_requested());
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Runtime rt(1);
        rt.install_interrupt_handler();
        raise(SIGINT);
        raise(SIGINT);
        std::this_thread::sleep_for(5s);
        std::_Exit(0);
      },
      testing::ExitedWithCode(130), "");
}

// A command that makes one request starts no thread: the watcher waits for
// whatever may wait for a stop or need clean-up.
TEST(RuntimeTest, TheWatcherStartsWithTheFirstThingThatCanWaitForAStop) {
  struct Case {
    const char* name;
    std::function<void(Runtime&)> act;
    bool starts;
  } cases[] = {
      {"nothing", [](Runtime&) {}, false},
      {"the polling token of its origin",
       [](Runtime& rt) {
         bool poll = false;
         EXPECT_FALSE(StopOrigin(rt).poll_token(&poll).stop_possible());
         EXPECT_TRUE(poll);
       },
       false},
      {"an origin not yet asked", [](Runtime& rt) { StopOrigin origin(rt); }, false},
      {"the runtime's token", [](Runtime& rt) { (void)rt.stop_token(); }, true},
      {"the token of its origin",
       [](Runtime& rt) { EXPECT_TRUE(StopOrigin(rt).token().stop_possible()); },
       true},
      {"a queued job", [](Runtime& rt) { rt.spawn([] {}).get(); }, true},
      {"a path for exit clean-up", [](Runtime&) { ExitPathGuard guard("/nonexistent/qlix-runtime-test"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt(1);
    rt.install_interrupt_handler();
    c.act(rt);
    EXPECT_EQ(rt.watching_interrupts(), c.starts);
  }
}

TEST(RuntimeTest, ASignalBeforeTheWatcherMarksTheProcessAndStopsLaterTakers) {
  Runtime rt(1);
  rt.install_interrupt_handler();
  const StopOrigin origin(rt);
  EXPECT_FALSE(interrupted());
  raise(SIGTERM);  // handled on this thread, before raise returns
  EXPECT_TRUE(interrupted());
  EXPECT_EQ(rt.interrupt_signal(), SIGTERM);
  EXPECT_FALSE(rt.watching_interrupts());
  // Whoever takes the token now sees the stop that was asked for.
  std::stop_token token = origin.token();
  auto end = Clock::now() + 5s;
  while (!token.stop_requested() && Clock::now() < end) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(token.stop_requested());
  bool poll = true;
  EXPECT_TRUE(origin.poll_token(&poll).stop_requested());
  EXPECT_FALSE(poll);
}

TEST(RuntimeTest, ASecondSignalWithNoWatcherEndsTheProcessWithTheFirstOnesStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (auto [first, status] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
    EXPECT_EXIT(
        {
          Runtime rt(1);
          rt.install_interrupt_handler();
          raise(first);
          if (rt.watching_interrupts() || !interrupted()) std::_Exit(3);
          raise(SIGINT);
          std::_Exit(0);
        },
        testing::ExitedWithCode(status), "");
  }
}

}  // namespace
}  // namespace qlix_lib::utils
