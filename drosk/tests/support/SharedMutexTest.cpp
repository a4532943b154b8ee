/*
 * Checks the lock word of SharedMutex after individual steps, then the wrappers built on such
 * locks: std::shared_lock, Synchronized and call_once. Several tests start a writer on a second
 * thread and poll stateWord() through waitForWord until it shows the writer asleep, so the main
 * thread releases its readers in a known order. The expected words are sums of bits, with the
 * inline reader count starting at bit 11, so one reader adds 0x800. Deferred readers sit in slots
 * outside the word until a writer folds them into the count.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "drosk/synchronization/SharedMutex.h"
#include "drosk/synchronization/Synchronized.h"

namespace drosk {

// Stands outside the unnamed namespace so that other headers can name it. It returns the live
// mutex, which lets the tests check that a Synchronized is fully unlocked, its word being 0.
struct SynchronizedTestPeer {
  template <class T, class Mutex>
  static Mutex& mutex(const Synchronized<T, Mutex>& s) noexcept {
    return s.mutex_;
  }
};

namespace {

// Polls every millisecond for at most ten seconds. It has to return void because ASSERT_LT leaves
// the function with a plain return, and for that reason a timeout ends this helper but not the
// calling test.
template <class M>
void waitForWord(const M& m, std::uint32_t word) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (m.stateWord() != word) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << std::hex << "word stuck at 0x" << m.stateWord();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(SharedMutexTest, WriterPriorityWorkedStateWords) {
  SharedMutex m;
  std::vector<std::uint32_t> seen;
  m.lock_shared();  // reader A, inline
  seen.push_back(m.stateWord());
  m.lock_shared();  // reader B defers into a slot
  seen.push_back(m.stateWord());

  std::atomic<std::uint32_t> writerSaw{0};
  std::thread writer([&] {
    m.lock();
    writerSaw = m.stateWord();
    m.unlock();
  });
  // The writer folds B into the count and sleeps until both readers leave.
  waitForWord(m, 0x1190);
  seen.push_back(m.stateWord());
  m.unlock_shared();  // A: no tokenless slot left, an inline release
  seen.push_back(m.stateWord());
  m.unlock_shared();  // B: count to zero, clears the wait bit and wakes
  writer.join();
  seen.push_back(writerSaw.load());
  seen.push_back(m.stateWord());

  // 0x800 is reader A. B's deferral adds only 0x200, so the count stays 1. 0x1190 is two counted
  // readers (0x1000) plus folded 0x100, exclusive 0x80 and wait 0x10. A's release takes off 0x800,
  // giving 0x990. The writer then holds 0x180, with the wait bit cleared, and its unlock leaves 0.
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{0x800, 0xA00, 0x1190, 0x990, 0x180, 0}));
}

TEST(SharedMutexTest, TokenHeldReaderTakenOverByWriter) {
  SharedMutex m;
  SharedMutexToken a, b;
  m.lock_shared(a);
  m.lock_shared(b);
  EXPECT_EQ(a.state_, SharedMutexToken::State::InlineShared);
  ASSERT_EQ(b.state_, SharedMutexToken::State::DeferredShared);
  EXPECT_EQ(SharedMutex::slotValue(b.slot_), m.tokenfulSlotValue());

  std::atomic<bool> locked{false};
  std::thread writer([&] {
    m.lock();
    locked = true;
    m.unlock();
  });
  // This word already counts both readers, so b's share must have moved out of its slot by the
  // time the slot is read.
  waitForWord(m, 0x1190);
  EXPECT_EQ(SharedMutex::slotValue(b.slot_), 0u);
  m.unlock_shared(b);  // the slot is gone: released through the count
  EXPECT_EQ(m.stateWord(), 0x990u);
  EXPECT_FALSE(locked.load());
  m.unlock_shared(a);
  writer.join();
  EXPECT_TRUE(locked.load());
  EXPECT_EQ(m.stateWord(), 0u);
}

TEST(SharedMutexTest, ReaderPriorityAdmitsReadersWhileDraining) {
  SharedMutexReaderPriority m;
  m.lock_shared();
  std::atomic<bool> locked{false};
  std::thread writer([&] {
    m.lock();
    locked = true;
    m.unlock();
  });
  // Draining with one reader, a sleeper waiting for no readers.
  waitForWord(m, 0x800 | 0x40 | 0x10);
  std::thread reader([&] {
    m.lock_shared();  // admitted inline despite the waiting writer
    EXPECT_EQ(m.stateWord() >> 11, 2u);
    m.unlock_shared();
  });
  // The main thread still holds its share after this join, so the writer cannot have the lock yet
  // and the next check does not depend on timing.
  reader.join();
  EXPECT_FALSE(locked.load());
  m.unlock_shared();
  writer.join();
  EXPECT_TRUE(locked.load());
  EXPECT_EQ(m.stateWord(), 0u);
}

TEST(SharedMutexTest, TryOperationsGiveUpCleanly) {
  SharedMutex m;
  m.lock_shared();
  std::thread([&] { EXPECT_FALSE(m.try_lock()); }).join();
  // No claim is left behind: no exclusive, draining, folded or wait bit.
  EXPECT_EQ(m.stateWord() & 0x1D0u, 0u);
  m.unlock_shared();
  EXPECT_EQ(m.stateWord(), 0u);

  m.lock();
  SharedMutexToken token;
  std::thread([&] { EXPECT_FALSE(m.try_lock_shared(token)); }).join();
  EXPECT_EQ(token.state_, SharedMutexToken::State::Invalid);
  EXPECT_FALSE(m.try_lock_upgrade());
  m.unlock();
  EXPECT_EQ(m.stateWord(), 0u);
}

TEST(SharedMutexTest, ModeTransitions) {
  SharedMutex m;
  m.lock_upgrade();
  EXPECT_EQ(m.stateWord(), 0x20u);
  m.unlock_upgrade_and_lock_shared();
  EXPECT_EQ(m.stateWord(), 0x800u);
  m.unlock_shared();

  m.lock_upgrade();
  EXPECT_TRUE(m.try_lock_shared());  // readers coexist with upgrade
  EXPECT_FALSE(m.try_lock_upgrade());
  // This reader has to leave before the upgrade becomes exclusive: that step waits for readers to
  // go, and the same thread holds both.
  m.unlock_shared();
  m.unlock_upgrade_and_lock();
  EXPECT_EQ(m.stateWord(), 0x80u);
  m.unlock_and_lock_upgrade();
  EXPECT_EQ(m.stateWord(), 0x20u);
  m.unlock_upgrade();

  SharedMutexToken token;
  m.lock();
  m.unlock_and_lock_shared(token);
  EXPECT_EQ(token.state_, SharedMutexToken::State::InlineShared);
  EXPECT_EQ(m.stateWord(), 0x800u);
  m.unlock_shared(token);
  EXPECT_EQ(m.stateWord(), 0u);
}

TEST(SharedMutexTest, ReleasedTokenAndDestructionCleanUp) {
  // Slots are looked up without naming a mutex, so a second mutex with a live deferral shows
  // whether destroying m disturbs its neighbours.
  SharedMutex other;
  SharedMutexToken otherToken;
  other.lock_shared();
  other.lock_shared(otherToken);
  ASSERT_EQ(otherToken.state_, SharedMutexToken::State::DeferredShared);
  {
    SharedMutex m;
    SharedMutexToken first, second;
    m.lock_shared(first);
    m.lock_shared(second);
    ASSERT_EQ(second.state_, SharedMutexToken::State::DeferredShared);
    // The slot changes from the value tied to a token to the tokenless one, which lets a plain
    // unlock_shared() find it. The index in second stays readable for the checks.
    m.release_token(second);
    EXPECT_EQ(SharedMutex::slotValue(second.slot_), m.tokenlessSlotValue());
    m.unlock_shared();  // releases the now tokenless deferral
    EXPECT_EQ(SharedMutex::slotValue(second.slot_), 0u);

    m.lock_shared(second);
    SharedMutexToken any;
    // LockedShared says that a share is held but not where, so the release has to find the
    // tokenless slot itself.
    any.state_ = SharedMutexToken::State::LockedShared;
    m.release_token(second);
    m.unlock_shared(any);
    EXPECT_EQ(SharedMutex::slotValue(second.slot_), 0u);
    // Destroyed with a count and a tokenless slot: only its own slot goes.
    m.lock_shared();
    (void)first;
  }
  EXPECT_EQ(SharedMutex::slotValue(otherToken.slot_), other.tokenfulSlotValue());
  other.unlock_shared(otherToken);
  other.unlock_shared();
  // The 0x200 deferral bit may outlast the deferred readers, so it is masked out.
  EXPECT_EQ(other.stateWord() & ~0x200u, 0u);
}

TEST(SharedMutexTest, ActiveSlotCounts) {
  using shared_mutex_detail::maxDeferredReadersFor;
  // The expected values are twice the CPU count, rounded up to a power of two and kept within 2 to
  // 512: 6 gives 12, then 16, while 300 gives 600, cut to 512.
  const std::pair<std::size_t, std::uint32_t> cases[] = {{0, 2}, {1, 2}, {2, 4}, {6, 16}, {64, 128},
                                                          {256, 512}, {300, 512}, {600, 512}};
  for (auto [cpus, slots] : cases) EXPECT_EQ(maxDeferredReadersFor(cpus), slots) << cpus;
}

TEST(SharedMutexTest, SharedLockMisuseThrows) {
  SharedMutex m;
  // Declared after m and so destroyed before it, which gives back the share taken below.
  std::shared_lock<SharedMutex> unowned(m, std::defer_lock);
  try {
    unowned.unlock();
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::operation_not_permitted);
  }
  unowned.lock();
  try {
    unowned.lock();
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::resource_deadlock_would_occur);
  }
  std::shared_lock<SharedMutex> empty;
  EXPECT_THROW(empty.lock(), std::system_error);
}

TEST(SynchronizedTest, MoveFromWriteToReadKeepsWritersOut) {
  Synchronized<int> value(1);
  auto w = value.wlock();
  *w = 2;
  std::atomic<int> readerSaw{0};
  std::thread reader([&] { readerSaw = value.copy(); });  // waits for the writer
  // A reader that has not started yet also leaves readerSaw at 0, so a slow machine cannot fail
  // this check.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(readerSaw.load(), 0);
  auto r = w.moveFromWriteToRead();
  EXPECT_TRUE(w.isNull());
  EXPECT_EQ(*r, 2);
  reader.join();  // admitted while the read pointer lives
  EXPECT_EQ(readerSaw.load(), 2);

  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    value.withWLock([](int& v) { v = 3; });
    wrote = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(wrote.load());
  // Dropping the read pointer is what lets the writer in; without it the join would never return.
  r = {};
  writer.join();
  EXPECT_EQ(value.copy(), 3);

  // A non-owning pointer gives one that unlocks nothing.
  decltype(value)::WLockedPtr none;
  auto stillNone = none.moveFromWriteToRead();
  EXPECT_FALSE(bool(stillNone));
  EXPECT_EQ(SynchronizedTestPeer::mutex(value).stateWord(), 0u);
}

TEST(SynchronizedTest, SwapAndLockedAccess) {
  Synchronized<std::vector<int>> v(std::vector<int>{1, 2});
  std::vector<int> other{9};
  v.swap(other);
  EXPECT_EQ(other, (std::vector<int>{1, 2}));
  EXPECT_EQ(v.withRLock([](const auto& x) { return x.size(); }), 1u);
  EXPECT_THROW(v.withWLock([](auto&) -> int { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_EQ(SynchronizedTestPeer::mutex(v).stateWord(), 0u);  // released on the throw
}

TEST(OnceFlagTest, ThrowingInitialiserRunsAgain) {
  once_flag flag;
  int runs = 0;
  EXPECT_THROW(call_once(flag, [&] {
                 ++runs;
                 throw std::runtime_error("first");
               }),
               std::runtime_error);
  EXPECT_FALSE(flag.test_once());
  call_once(flag, [&] { ++runs; });
  call_once(flag, [&] { ++runs; });
  // The throwing call counts once and leaves the flag unset, the second call counts again and sets
  // it, and the third is skipped.
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(flag.test_once());
}

}  // namespace
}  // namespace drosk
