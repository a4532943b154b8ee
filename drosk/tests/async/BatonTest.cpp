/*
 * Exercises three one-shot signals: the fiber baton, the futex baton and the coroutine baton.
 * Threads poll a baton's state until the other side has really begun to wait, and only then post,
 * so the blocking paths are reached without relying on sleeps. The other cases post first, or let
 * a deadline pass, and check which final state is left. The last part counts on coroutines that
 * run at once up to their co_await.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <coroutine>
#include <string>
#include <thread>
#include <vector>

#include "drosk/coro/Baton.h"
#include "drosk/fibers/Baton.h"
#include "drosk/synchronization/Baton.h"

namespace drosk {
namespace fibers {

// Gives the tests the raw state word, so they can tell that a waiter has registered.
struct BatonTestPeer {
  static std::intptr_t word(const Baton& b) noexcept { return b.word_.load(); }
};

}  // namespace fibers

namespace {

using namespace std::chrono_literals;

TEST(FiberBaton, PostBeforeWaitReturnsAtOnce) {
  fibers::Baton b;
  b.post();
  EXPECT_TRUE(b.try_wait());
  b.waitThread();
  b.post();  // harmless
  EXPECT_EQ(fibers::BatonTestPeer::word(b), fibers::Baton::kPosted);
}

TEST(FiberBaton, ThreadWaitIsWokenByAPostFromAnotherThread) {
  fibers::Baton b;
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    b.wait();
    woke = true;
  });
  while (fibers::BatonTestPeer::word(b) != fibers::Baton::kThreadWaiting) std::this_thread::yield();
  // The waiter is registered but nothing has posted yet, so it cannot have got past wait.
  EXPECT_FALSE(woke);
  b.post();
  waiter.join();
  EXPECT_TRUE(woke);
}

TEST(FiberBaton, MisuseTexts) {
  // Stands in for a waiter and counts how often it is woken.
  struct Recorder : fibers::Baton::Waiter {
    int posts = 0;
    void post() override { ++posts; }
  };
  {
    fibers::Baton b;
    std::thread first([&] { b.waitThread(); });
    while (fibers::BatonTestPeer::word(b) != fibers::Baton::kThreadWaiting) std::this_thread::yield();
    try {
      b.waitThread();
      ADD_FAILURE();
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "Other thread is already waiting on this baton");
    }
    // Has to come before join; the first thread is still blocked and would never end.
    b.post();
    first.join();
  }
  {
    fibers::Baton b;
    Recorder r, second;
    b.setWaiter(r);
    try {
      b.waitThread();
      ADD_FAILURE();
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "Other waiter is already waiting on this baton");
    }
    try {
      b.setWaiter(second);
      ADD_FAILURE();
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "Some waiter is already waiting on this Baton.");
    }
    b.post();
    // The rejected waiter did not replace r, so r gets the one wake-up.
    EXPECT_EQ(r.posts, 1);
    Recorder late;
    b.setWaiter(late);  // posted: runs at once
    EXPECT_EQ(late.posts, 1);
  }
}

TEST(FutexBaton, PastDeadlineGivesUpWithAndWithoutSpin) {
  {
    Baton<> b;
    // The deadline is past already, but with time left to spin the call returns before it ever
    // marks the baton as waited on.
    EXPECT_FALSE(b.try_wait_until(std::chrono::steady_clock::now() - 1ms, WaitOptions().spin_max(2us)));
    EXPECT_EQ(b.state(), Baton<>::Idle);  // gave up in the spin phase
  }
  {
    Baton<> b;
    // Without a spin phase the wait reaches its final state, GaveUp.
    EXPECT_FALSE(b.try_wait_until(std::chrono::steady_clock::now() - 1ms, WaitOptions().spin_max(0ns)));
    EXPECT_EQ(b.state(), Baton<>::GaveUp);
    b.post();
    EXPECT_EQ(b.state(), Baton<>::GaveUp);  // a late post changes nothing
  }
  {
    Baton<> b;
    b.post();
    EXPECT_EQ(b.state(), Baton<>::PostedEarly);
    b.wait();
    // A baton that was posted stays posted, so even a zero timeout succeeds.
    EXPECT_TRUE(b.try_wait_for(0ms));
  }
}

TEST(FutexBaton, BlockedWaiterIsWokenOrTimesOut) {
  Baton<> b;
  // Posts only once the waiter has blocked, which forces the late-post path.
  std::thread poster([&] {
    while (b.state() != Baton<>::Blocked) std::this_thread::yield();
    b.post();
  });
  b.wait(WaitOptions().spin_max(0ns));
  EXPECT_EQ(b.state(), Baton<>::PostedLate);
  poster.join();

  Baton<> never;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(never.try_wait_for(20ms, WaitOptions().spin_max(0ns)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  EXPECT_EQ(never.state(), Baton<>::GaveUp);
}

// A coroutine that waits on a baton and records its name when resumed.
struct Task {
  // Neither end suspends: the body starts inside the call, and the frame frees itself when it
  // finishes, so Task needs no handle.
  struct promise_type {
    Task get_return_object() { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
};

// The baton and log are references and must outlive the coroutine; name is copied into its frame.
Task waitOn(coro::Baton& b, std::vector<std::string>& log, std::string name) {
  co_await b;
  log.push_back(name);
}

TEST(CoroBaton, PostResumesAwaitersNewestFirst) {
  coro::Baton b;
  std::vector<std::string> log;
  waitOn(b, log, "first");
  waitOn(b, log, "second");
  waitOn(b, log, "third");
  EXPECT_TRUE(log.empty());
  b.post();
  EXPECT_EQ(log, (std::vector<std::string>{"third", "second", "first"}));
  waitOn(b, log, "late");  // already posted: does not suspend
  EXPECT_EQ(log.back(), "late");
  b.post();
}

}  // namespace
}  // namespace drosk
