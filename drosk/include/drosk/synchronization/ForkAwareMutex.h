// Locks that a forked child repairs by itself. A parent thread may hold a
// lock, or wait for one, at the moment another thread forks; the child has
// only the forking thread, so a plain lock stays held for ever there. The
// locks here are fork-aware (drosk/system/AtFork.h): each one is listed
// while it lives, and the child resets it, before any fork handler runs, to
// the holds of the forking thread alone, which that thread releases as
// usual later.
//
// ForkAwareMutex is exclusive and knows its owner. The shared forms wrap
// the library's shared mutex and keep a per-thread record of the calling
// thread's holds. A hold must be released by the thread that took it (a
// hold handed to another thread would be forgotten or kept wrongly in a
// child); the observer manager's version lock, whose holds travel with the
// queued refreshes, is repaired by the manager itself instead.
//
// A lock may carry a repair function, called in the child right after the
// reset when some other thread's hold was dropped: the owner of the lock
// learns that the work done under it never finished. A short lock without
// one that the fork had to go on without (a thread stayed inside it past
// the fork's bound) is poisoned in the child instead: its first hold there
// ends the child with a message naming the lock, rather than let it use
// data a lost thread may have left half-changed.
//
// Each comes in two kinds (ForkHold): a lock held only over a few steps on
// its own data is of the short kind, which the forking thread takes across
// the fork, so a child never finds that data half-changed; a lock held
// across user code is of the reset kind, and what it guards must be whole
// without it (kept under short locks, or rebuilt by the child).
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "drosk/synchronization/SharedMutex.h"
#include "drosk/system/AtFork.h"

namespace drosk {

namespace detail {

// The fork-aware locks the calling thread holds, with how it holds each.
struct ForkHoldRecord {
  struct Hold {
    const void* lock;
    std::uint32_t shared;
    std::uint32_t exclusive;
  };
  static constexpr std::uint32_t kInline = 32;
  Hold inline_[kInline];
  std::uint32_t count;
  std::vector<Hold>* spill;  // the holds beyond kInline; freed once empty
};
// Zero-initialised and without a destructor: usable at any point of a
// thread's life, its own exit included.
inline thread_local ForkHoldRecord tForkHolds;

inline ForkHoldRecord::Hold* findForkHold(const void* lock) noexcept {
  auto& r = tForkHolds;
  for (std::uint32_t i = r.count; i > 0; --i)
    if (r.inline_[i - 1].lock == lock) return &r.inline_[i - 1];
  if (r.spill != nullptr)
    for (auto& h : *r.spill)
      if (h.lock == lock) return &h;
  return nullptr;
}

inline void noteForkHoldAcquired(const void* lock, bool exclusive) {
  auto* h = findForkHold(lock);
  if (h == nullptr) {
    auto& r = tForkHolds;
    if (r.count < ForkHoldRecord::kInline) {
      h = &r.inline_[r.count++];
    } else {
      if (r.spill == nullptr) r.spill = new std::vector<ForkHoldRecord::Hold>();
      h = &r.spill->emplace_back();
    }
    *h = ForkHoldRecord::Hold{lock, 0, 0};
  }
  if (exclusive) ++h->exclusive;
  else ++h->shared;
}

inline void noteForkHoldReleased(const void* lock, bool exclusive) noexcept {
  auto* h = findForkHold(lock);
  if (h == nullptr) return;  // taken before the record existed: never happens
  if (exclusive) --h->exclusive;
  else --h->shared;
  if (h->shared != 0 || h->exclusive != 0) return;
  auto& r = tForkHolds;
  if (r.spill != nullptr && h >= r.spill->data() && h < r.spill->data() + r.spill->size()) {
    *h = r.spill->back();
    r.spill->pop_back();
  } else {
    *h = r.inline_[r.count - 1];
    --r.count;
    if (r.spill != nullptr && !r.spill->empty()) {
      // Keeps the inline part full while the spill has holds.
      r.inline_[r.count++] = r.spill->back();
      r.spill->pop_back();
    }
  }
  if (r.spill != nullptr && r.spill->empty()) {
    delete r.spill;
    r.spill = nullptr;
  }
}

// The calling thread's holds of a lock.
inline ForkHoldRecord::Hold forkHoldsHere(const void* lock) noexcept {
  const auto* h = findForkHold(lock);
  return h != nullptr ? *h : ForkHoldRecord::Hold{lock, 0, 0};
}

}  // namespace detail

// Told, in a forked child, that a thread the child lacks held the lock.
struct ForkRepair {
  void (*fn)(void*) noexcept = nullptr;
  void* arg = nullptr;
  void operator()() const noexcept {
    if (fn != nullptr) fn(arg);
  }
};

// How a fork treats a fork-aware lock (see ForkAwareLock::holdForFork).
// Reset: it may be held across user code (a creator, a callback, a
// refresh); the child only resets it, and what it guards must be whole
// without it. Short: it is held only over a few steps on its own data;
// the forking thread takes it across the fork.
enum class ForkHold { Reset, Short };

template <ForkHold H>
class BasicForkAwareMutex final : public detail::ForkAwareLock {
 public:
  BasicForkAwareMutex() noexcept { enlist(); }
  explicit BasicForkAwareMutex(ForkRepair repair) noexcept : repair_(repair) { enlist(); }
  ~BasicForkAwareMutex() override { delist(); }

  void lock() noexcept {
    checkUsable();
    for (;;) {
      std::uint32_t expected = 0;
      if (word_.compare_exchange_weak(expected, 1, std::memory_order_acquire)) break;
      if (expected != 0) word_.wait(expected, std::memory_order_relaxed);
    }
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  bool try_lock() noexcept {
    checkUsable();
    std::uint32_t expected = 0;
    if (!word_.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return false;
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
  }
  void unlock() noexcept {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    word_.store(0, std::memory_order_release);
    word_.notify_all();
  }

  void resetInForkedChild() noexcept override {
    if (word_.load(std::memory_order_relaxed) == 0) return;
    if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) return;
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    word_.store(0, std::memory_order_relaxed);
    if (repair_.fn != nullptr) repair_();
    else lostHoldUnrepaired();
  }

  bool holdForFork() noexcept override {
    if constexpr (H == ForkHold::Short) {
      if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) return true;
      std::uint32_t expected = 0;
      if (!word_.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return false;
      owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
      heldForFork_ = true;
    }
    return true;
  }
  void releaseAfterFork() noexcept override {
    if (!heldForFork_) return;
    heldForFork_ = false;
    unlock();
  }

 private:
  std::atomic<std::uint32_t> word_{0};
  std::atomic<std::thread::id> owner_{};
  ForkRepair repair_;
  bool heldForFork_ = false;  // only the forking thread, with the lock list held
};

using ForkAwareMutex = BasicForkAwareMutex<ForkHold::Reset>;
using ShortForkAwareMutex = BasicForkAwareMutex<ForkHold::Short>;

// The library's shared mutex (Base: one of its three forms), fork-aware.
// A short-hold one is taken shared for a fork: that keeps every writer
// out, and readers change nothing a child would find half-done.
template <class Base, ForkHold H = ForkHold::Reset>
class ForkAwareSharedMutexImpl final : public detail::ForkAwareLock {
 public:
  ForkAwareSharedMutexImpl() noexcept { enlist(); }
  explicit ForkAwareSharedMutexImpl(ForkRepair repair) noexcept : repair_(repair) { enlist(); }
  ~ForkAwareSharedMutexImpl() override { delist(); }

  void lock() {
    checkUsable();
    mutex_.lock();
    detail::noteForkHoldAcquired(this, true);
  }
  bool try_lock() {
    checkUsable();
    if (!mutex_.try_lock()) return false;
    detail::noteForkHoldAcquired(this, true);
    return true;
  }
  void unlock() {
    detail::noteForkHoldReleased(this, true);
    mutex_.unlock();
  }
  void lock_shared() {
    checkUsable();
    mutex_.lock_shared();
    detail::noteForkHoldAcquired(this, false);
  }
  bool try_lock_shared() {
    checkUsable();
    if (!mutex_.try_lock_shared()) return false;
    detail::noteForkHoldAcquired(this, false);
    return true;
  }
  void unlock_shared() {
    detail::noteForkHoldReleased(this, false);
    mutex_.unlock_shared();
  }
  // Exclusive to shared with no writer let in between.
  void unlock_and_lock_shared() {
    mutex_.unlock_and_lock_shared();
    detail::noteForkHoldAcquired(this, false);
    detail::noteForkHoldReleased(this, true);
  }

  void resetInForkedChild() noexcept override {
    auto mine = detail::forkHoldsHere(this);
    if (heldForFork_) ++mine.shared;  // the fork's own hold, released after the reset
    const auto state = mutex_.stateWord();
    if (mine.exclusive != 0) return;  // no other thread can hold it; no waiter is left to wake
    std::uint32_t deferred = 0;
    const auto n = Base::getMaxDeferredReaders();
    for (std::uint32_t i = 0; i < n; ++i)
      if ((Base::slotValue(i) & ~std::uint64_t(1)) == mutex_.tokenfulSlotValue()) ++deferred;
    const bool writing = (state & Base::kExclusiveHeld) != 0;
    const bool foreign = (state & Base::kUpgradeHeld) != 0 || writing ||
                         state / Base::kSharedCountUnit + deferred > mine.shared;
    mutex_.resetInForkedChild(mine.shared);
    if (!foreign) return;
    // Readers (an upgradable hold too, until it becomes exclusive) change
    // nothing: only a lost writer may have left the data half-changed.
    if (repair_.fn != nullptr) repair_();
    else if (writing) lostHoldUnrepaired();
  }

  // The fork's hold is taken with a token of its own and kept out of the
  // forking thread's hold record, so that taking every lock for a fork
  // costs a constant each, however many there are. Only a busy lock is
  // looked up in the record: one the forking thread holds itself is left
  // alone.
  bool holdForFork() noexcept override {
    if constexpr (H == ForkHold::Short) {
      if (!mutex_.try_lock_shared(forkToken_)) {
        const auto mine = detail::forkHoldsHere(this);
        return mine.shared != 0 || mine.exclusive != 0;
      }
      heldForFork_ = true;
    }
    return true;
  }
  void releaseAfterFork() noexcept override {
    if (!heldForFork_) return;
    heldForFork_ = false;
    mutex_.unlock_shared(forkToken_);
    forkToken_ = SharedMutexToken();
  }

  // The state word of the wrapped mutex, for diagnostics and tests.
  std::uint32_t stateWord() const noexcept { return mutex_.stateWord(); }

 private:
  Base mutex_;
  ForkRepair repair_;
  SharedMutexToken forkToken_;  // the fork's hold, while heldForFork_
  bool heldForFork_ = false;     // only the forking thread, with the lock list held
};

using ForkAwareSharedMutex = ForkAwareSharedMutexImpl<SharedMutex>;
using ShortForkAwareSharedMutex = ForkAwareSharedMutexImpl<SharedMutex, ForkHold::Short>;
using ShortForkAwareSharedMutexSuppressTSAN = ForkAwareSharedMutexImpl<SharedMutexSuppressTSAN, ForkHold::Short>;
using ForkAwareSharedMutexReaderPriority = ForkAwareSharedMutexImpl<SharedMutexReaderPriority>;
using ForkAwareSharedMutexSuppressTSAN = ForkAwareSharedMutexImpl<SharedMutexSuppressTSAN>;

}  // namespace drosk
