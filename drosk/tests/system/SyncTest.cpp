// Multi-threaded tests of the futex, the spin lock and the ready flag; each
// is bounded in time and also runs under the thread sanitizer.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "drosk/synchronization/Futex.h"
#include "drosk/synchronization/IdleMemoryReleaser.h"
#include "drosk/synchronization/SaturatingSemaphore.h"
#include "drosk/synchronization/SpinLock.h"

namespace drosk {
namespace {

using namespace std::chrono_literals;
using detail::futexBucketWaiters;
using detail::futexKey;
using detail::futexWait;
using detail::futexWaitUntil;
using detail::futexWake;

// Polls cond for up to 5 s.
template <class F>
bool eventually(F cond) {
  // A steady clock keeps the limit independent of changes to the system time. The condition is
  // tested before the deadline, so it is evaluated at least once.
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Starts waiters on word one at a time, each parked before the next starts,
// so their arrival order is known.
struct Waiters {
  std::vector<std::thread> threads;
  // Sized once in the constructor, because atomics cannot be moved when a vector grows. The
  // threads keep a pointer to this object, so it has to stay in place while they run.
  std::vector<std::atomic<int>> results;
  explicit Waiters(std::size_t n) : results(n) {
    // -1 stands for a wait that has not returned yet; done() counts the others.
    for (auto& r : results) r = -1;
  }
  void start(Futex& word, std::size_t i, std::uint32_t mask = ~0u) {
    const auto before = futexBucketWaiters(futexKey(&word));
    threads.emplace_back([&word, this, i, mask] {
      // The wait expects 0, so the word must still hold 0 or the thread returns at once instead of
      // parking.
      results[i] = static_cast<int>(futexWait(&word, 0, mask));
    });
    // The count covers a whole bucket, not one word, so the test looks for a rise above the
    // earlier value.
    EXPECT_TRUE(eventually([&] { return futexBucketWaiters(futexKey(&word)) > before; }));
    std::this_thread::sleep_for(20ms);  // from counted to parked
  }
  int done() const {
    int n = 0;
    for (auto& r : results) n += r != -1;
    return n;
  }
  ~Waiters() {
    // Joining blocks until every waiter has returned, so each test must wake all its waiters
    // before the object goes. The word is declared ahead of the Waiters for the same reason: it
    // has to outlive the threads.
    for (auto& t : threads) t.join();
  }
};

TEST(Futex, WakesWaitersInArrivalOrder) {
  for (int count : {1, 2}) {
    SCOPED_TRACE(count);
    Futex word{0};
    Waiters w(3);
    for (std::size_t i = 0; i < 3; ++i) w.start(word, i);
    EXPECT_EQ(futexWake(&word, count), count);
    ASSERT_TRUE(eventually([&] { return w.done() == count; }));
    for (int i = 0; i < 3; ++i) {
      // Index equals arrival order here. With count 2, waiters 0 and 1 must be awoken while waiter
      // 2 still shows -1.
      EXPECT_EQ(w.results[i], i < count ? static_cast<int>(FutexResult::AWOKEN) : -1) << i;
    }
    // Without a count the wake reaches all that remain, which also lets the destructor's joins
    // return.
    EXPECT_EQ(futexWake(&word), 3 - count);
  }
}

TEST(Futex, WakeMaskMustMeetTheWaitMask) {
  Futex word{0};
  Waiters w(1);
  w.start(word, 0, 0x1);
  // 0x1 & 0x2 is 0, so the waiter is passed over and not counted; the later 0x3 shares bit 0 with
  // it.
  EXPECT_EQ(futexWake(&word, 1, 0x2), 0);
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(w.done(), 0);
  EXPECT_EQ(futexWake(&word, 1, 0x3), 1);
}

TEST(Futex, WordsSharingABucketDoNotWakeEachOther) {
  // The low 12 bits of the key pick one of 4096 buckets, so among 4097 words at least two must
  // share one.
  static Futex words[4097];
  std::size_t a = 0, b = 0;
  // i starts at 1, so a nonzero b also serves as the sign that a pair was found.
  for (std::size_t i = 1; i < 4097 && !b; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if ((futexKey(&words[i]) & 4095) == (futexKey(&words[j]) & 4095)) {
        a = j;
        b = i;
        break;
      }
    }
  }
  ASSERT_NE(b, 0u);
  Waiters w(1);
  w.start(words[a], 0);
  EXPECT_EQ(futexWake(&words[b]), 0);
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(w.done(), 0);
  EXPECT_EQ(futexWake(&words[a]), 1);
}

TEST(Futex, ImmediateReturnsAndDeadlines) {
  Futex word{5};
  const auto key = futexKey(&word);
  const auto before = futexBucketWaiters(key);
  // The word holds 5, not 4, so the call returns without leaving an entry in the bucket.
  EXPECT_EQ(futexWait(&word, 4), FutexResult::VALUE_CHANGED);
  EXPECT_EQ(futexBucketWaiters(key), before);
  // The value matches here, so only the expired deadline ends the wait; the next line does the
  // same with the other clock.
  EXPECT_EQ(futexWaitUntil(&word, 5, std::chrono::steady_clock::now() - 1s), FutexResult::TIMEDOUT);
  EXPECT_EQ(futexWaitUntil(&word, 5, std::chrono::system_clock::now() - 1s), FutexResult::TIMEDOUT);
  EXPECT_EQ(futexBucketWaiters(key), before);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(futexWaitUntil(&word, 5, start + 20ms), FutexResult::TIMEDOUT);
  EXPECT_GE(std::chrono::steady_clock::now(), start + 20ms);
  // The timed-out waits have taken themselves off the bucket, so there is nobody to count.
  EXPECT_EQ(futexWake(&word), 0);

  detail::SoftFutexAtomic soft{1};
  EXPECT_EQ(futexWait(&soft, 0), FutexResult::VALUE_CHANGED);
  EXPECT_EQ(futexWaitUntil(&soft, 1, std::chrono::steady_clock::now() + 1ms), FutexResult::TIMEDOUT);
}

TEST(Futex, TimedWaitWokenBeforeItsDeadline) {
  Futex word{0};
  std::atomic<int> result{-1};
  std::thread t([&] {
    result = static_cast<int>(futexWaitUntil(&word, 0, std::chrono::steady_clock::now() + 30s));
  });
  ASSERT_TRUE(eventually([&] { return futexBucketWaiters(futexKey(&word)) > 0; }));
  // A waiter is counted before it is parked. The loop that follows repeats the wake until one
  // lands or the wait has ended by itself.
  std::this_thread::sleep_for(10ms);
  while (futexWake(&word) == 0 && result == -1) std::this_thread::sleep_for(1ms);
  t.join();
  EXPECT_EQ(result, static_cast<int>(FutexResult::AWOKEN));
}

// Two threads hand a token back and forth: any lost wake-up hangs the test.
TEST(Futex, PingPongStress) {
  Futex turn{0};
  constexpr int kRounds = 20000;
  auto player = [&](std::uint32_t me) {
    for (int i = 0; i < kRounds; ++i) {
      std::uint32_t t;
      while ((t = turn.load()) != me) futexWait(&turn, t);
      // The store must come before the wake. A player that read the old value passes it to
      // futexWait, which returns at once if the store came in between, so the hand-over is not
      // missed.
      turn.store(1 - me);
      futexWake(&turn, 1);
    }
  };
  std::thread a(player, 0), b(player, 1);
  a.join();
  b.join();
  // Player 0 moves first and player 1 last, and the last move stores 0.
  EXPECT_EQ(turn.load(), 0u);
}

// Many waiters with deadlines racing many wakers: every wait ends, and no
// wake is counted twice.
TEST(Futex, TimeoutsRacingWakes) {
  Futex word{0};
  std::atomic<int> awoken{0}, woken{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 300; ++k) {
        // 50 us is short enough for deadlines and wakes to collide often. Each of the 1200 waits
        // has its own deadline, so none depends on the waker to finish.
        if (futexWaitUntil(&word, 0, std::chrono::steady_clock::now() + 50us) == FutexResult::AWOKEN)
          ++awoken;
      }
    });
  }
  std::thread waker([&] {
    while (!stop) woken += futexWake(&word, 1);
  });
  for (auto& t : threads) t.join();
  stop = true;
  waker.join();
  // Each wake reported by futexWake must match one wait that returned AWOKEN. A waiter that timed
  // out but was also counted as woken would make woken the larger number.
  EXPECT_EQ(awoken.load(), woken.load());
  EXPECT_EQ(futexBucketWaiters(futexKey(&word)), 0u);
}

TEST(TinySpinLock, ExcludesUnderContention) {
  TinySpinLock lock;
  // Deliberately not atomic: only the lock protects it, so a gap in the exclusion shows up as a
  // total below 160000.
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        std::lock_guard g(lock);
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8 * 20000);
  EXPECT_TRUE(lock.try_lock());
  // The lock is not recursive, so a second attempt fails even on the thread that holds it.
  EXPECT_FALSE(lock.try_lock());
  lock.unlock();
}

TEST(Sleeper, PausesFirstThenSleepsInSteps) {
  detail::Sleeper s;
  for (int i = 0; i < 4096; ++i) s.wait();
  EXPECT_EQ(s.spinCount(), 4096u);
  const auto start = std::chrono::steady_clock::now();
  s.wait();
  s.wait();
  // The first 4096 waits only spin. The next two sleep, together for at least 1000 us, and leave
  // the spin count where it was.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1000us);
  EXPECT_EQ(s.spinCount(), 4096u);
}

TEST(SaturatingSemaphore, PostIsSticky) {
  SaturatingSemaphore s;
  EXPECT_FALSE(s.try_wait());
  EXPECT_FALSE(s.try_wait_for(5ms));
  s.post();
  s.post();
  EXPECT_TRUE(s.ready());
  EXPECT_EQ(s.state(), 1u);
  // Waiting does not use up the post, so this and the zero timeout after it both succeed; only
  // reset() clears the flag.
  s.wait();
  EXPECT_TRUE(s.try_wait_for(0ms));
  s.reset();
  EXPECT_FALSE(s.ready());
}

TEST(SaturatingSemaphore, SleepingWaitersAnnounceThemselvesAndAreAllWoken) {
  SaturatingSemaphore s;
  std::atomic<int> through{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      s.wait();
      ++through;
    });
  }
  // State 2 means that at least one waiter has announced its sleep, not that all four have. The
  // pause after it gives the others time to follow.
  ASSERT_TRUE(eventually([&] { return s.state() == 2; }));
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(through.load(), 0);
  // One post is enough for all four, since a waiter that arrives late finds the flag still set.
  s.post();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(through.load(), 4);
}

TEST(IdleMemoryReleaser, VariedTimeoutsAndIdleWaits) {
  using R = detail::IdleMemoryReleaser;
  EXPECT_EQ(R::getVariationTimeout(1s, 0), 1s);
  EXPECT_EQ(R::getVariationTimeout(0ns, 0.5), 0ns);
  for (int i = 0; i < 20; ++i) {
    const auto v = R::getVariationTimeout(1s, 0.5);
    // A factor of 0.5 stretches the timeout by less than half: 1 s becomes at least 1 s and stays
    // under 1.5 s.
    EXPECT_GE(v, 1s);
    EXPECT_LT(v, 1500ms);
  }
  EXPECT_FALSE(R::prepareUnmapUnusedStack());

  Futex word{0};
  // The idle phase ends, then the plain wait runs to the deadline.
  const auto start = std::chrono::steady_clock::now();
  // The idle phase of 2 ms, stretched to less than 3 ms, ends well before the 30 ms deadline, so
  // both phases run.
  EXPECT_EQ(R::futexWaitUntil(word, 0, start + 30ms, ~0u, 2ms, 1024, 0.5), FutexResult::TIMEDOUT);
  EXPECT_GE(std::chrono::steady_clock::now(), start + 30ms);
  EXPECT_EQ(R::futexWaitUntil(word, 1, start + 30s, ~0u, 2ms, 1024, 0.5), FutexResult::VALUE_CHANGED);
  // A wake during the idle phase is the wait's result.
  std::atomic<int> result{-1};
  std::thread t([&] { result = static_cast<int>(R::futexWait(word, 0, ~0u, 10s, 1024, 0)); });
  // Wakes are repeated because an early one may come before the thread waits. The loop ends as
  // soon as one is received, long before the 10 s idle phase is over.
  while (result == -1) {
    futexWake(&word);
    std::this_thread::sleep_for(1ms);
  }
  t.join();
  EXPECT_EQ(result, static_cast<int>(FutexResult::AWOKEN));
}

}  // namespace
}  // namespace drosk
