// The library's reader-writer lock: one 32-bit word holds exclusive,
// shared and upgrade ownership and the flags through which sleepers ask to
// be woken. A reader that finds other readers present records itself in a
// process-wide table of per-CPU slots instead of touching the word; a
// writer forbids new deferrals, folds the deferred readers back into the
// count and waits for it to drain. Waiting spins for 4000 time-stamp
// ticks, yields three times, then sleeps on the word.
//
// Misuse (releasing a mode not held, more than 2^21 - 1 inline readers)
// is caught by assertions in debug builds.
#pragma once

#include <sched.h>

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <type_traits>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#include <x86intrin.h>
#endif

#include "drosk/synchronization/Futex.h"
#include "drosk/system/CacheLocality.h"

namespace drosk {

// Grants shared, exclusive and upgrade ownership by atomic changes to one word, and lets a reader
// hold the lock through a table slot that carries the mutex's address instead. A shared hold
// stands in the word's count or in a slot; a writer withdraws the permission to defer and moves
// leftover slots into the count, so a release that finds its slot gone takes one off the count.
// The token tells a release where to look first, and the shared_lock specialization carries it. A
// thread announces itself in the word before it sleeps, which is how a release knows whom to wake.
struct SharedMutexToken {
  // InlineShared is a unit of the word's count and DeferredShared a slot of the table.
  // LockedShared does not say which, so its release goes the way of a reader without a token.
  enum class State : std::uint16_t { Invalid = 0, LockedShared = 1, InlineShared = 2, DeferredShared = 3 };
  State state_ = State::Invalid;
  // Meaningful only with DeferredShared; 16 bits are ample for slot numbers below 512.
  std::uint16_t slot_ = 0;
  constexpr SharedMutexToken() = default;
  explicit operator bool() const noexcept { return state_ != State::Invalid; }
};

struct SharedMutexPolicyDefault {};

namespace shared_mutex_detail {
struct PolicySuppressTSAN {};

// Deferred-reader slots of the shared mutex for a machine of n processors:
// twice the next power of two, between 2 and 512.
std::uint32_t maxDeferredReadersFor(std::size_t n) noexcept;
// The same for this machine's locality, stored in cache and returned.
std::uint32_t getMaxDeferredReadersSlow(std::atomic<std::uint32_t>& cache);
inline long getCurrentThreadInvoluntaryContextSwitchCount() noexcept { return 0; }
// std::system_error of EPERM / EDEADLK in the generic category.
[[noreturn]] void throwOperationNotPermitted();
[[noreturn]] void throwDeadlockWouldOccur();
struct AnnotationGuard {};
inline AnnotationGuard annotationGuard(const void*) noexcept { return {}; }

// Only differences between two readings are used. The unit is the time-stamp counter's on x86 and
// the steady clock's period elsewhere, so the same spin budget lasts a different time there.
inline std::uint64_t ticks() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  return __rdtsc();
#else
  return std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}
inline void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}
}  // namespace shared_mutex_detail

// From the low end the word holds five wait flags, three flags for the modes that exclude each
// other, two for deferral, and from bit 11 upward the count of inline readers. With ReaderPriority
// a writer that meets readers only marks itself as draining and new readers still get in; without
// it the writer sets the exclusive flag first and then waits for the earlier readers.
template <bool ReaderPriority, class Tag = void, template <class> class Atom = std::atomic,
          class Policy = SharedMutexPolicyDefault>
class SharedMutexImpl {
 public:
  // The count starts at bit 11, so two inline readers are 0x1000, and comparing the whole word
  // with one unit tells whether the count is zero.
  static constexpr std::uint32_t kSharedCountUnit = 0x800;
  static constexpr std::uint32_t kSharedCountMask = 0xFFFFF800;
  // While set, readers of this mutex may sit in slots that the count does not show, so a count of
  // zero does not prove that it is free of readers.
  static constexpr std::uint32_t kDeferAllowed = 0x200;
  // Left by a writer that withdrew kDeferAllowed: tells a release without a token that its hold
  // may still be in a slot.
  static constexpr std::uint32_t kDeferredFolded = 0x100;
  static constexpr std::uint32_t kExclusiveHeld = 0x80;
  static constexpr std::uint32_t kExclusiveDraining = 0x40;
  static constexpr std::uint32_t kUpgradeHeld = 0x20;
  static constexpr std::uint32_t kWaitNoReaders = 0x10;
  static constexpr std::uint32_t kWaitExclusiveMany = 0x08;
  static constexpr std::uint32_t kWaitExclusiveOne = 0x04;
  static constexpr std::uint32_t kWaitUpgrade = 0x02;
  static constexpr std::uint32_t kWaitShared = 0x01;
  // kExclusiveHeld, kExclusiveDraining and kUpgradeHeld together: at most one thread is to own one
  // of these modes, while an upgrade holder can coexist with readers.
  static constexpr std::uint32_t kSoloMask = 0xE0;
  static constexpr std::uint32_t kWaitExclusive = 0x0C;
  static constexpr std::uint32_t kWaitAny = 0x1F;
  static constexpr std::uint32_t kMaxDeferredReaders = 512;
  static constexpr std::uint32_t kDeferredSearchDistance = 2;
  static constexpr std::uint64_t kSpinTicks = 4000;

  SharedMutexImpl() noexcept = default;
  SharedMutexImpl(const SharedMutexImpl&) = delete;
  SharedMutexImpl& operator=(const SharedMutexImpl&) = delete;

  ~SharedMutexImpl() {
    const auto s = state_.load(std::memory_order_acquire);
    if (s >= kSharedCountUnit) cleanupTokenlessSharedDeferred();
  }

  // Exclusive.
  void lock() {
    auto s = state_.load(std::memory_order_acquire);
    // With kDeferAllowed set the shortcut is not taken even at a count of zero, because the slots
    // must be searched first.
    if ((s & (kSoloMask | kSharedCountMask | kDeferAllowed)) == 0 &&
        state_.compare_exchange_strong(s, (s | kExclusiveHeld) & ~kUpgradeHeld))
      return;
    WaitForever ctx;
    lockExclusiveImpl(s, kSoloMask, ctx);
  }
  // Not instant: the wait helper spends its spin budget before it asks whether it may block, so a
  // held mutex costs up to about 4000 ticks before false comes back.
  bool try_lock() {
    auto s = state_.load(std::memory_order_acquire);
    WaitNever ctx;
    return lockExclusiveImpl(s, kSoloMask, ctx);
  }
  void unlock() {
    // Ownership and the deferral mark go in one step while the other wait flags stay, so that the
    // wake-up below can tell who sleeps.
    const auto previous = state_.fetch_and(~(kExclusiveHeld | kDeferredFolded | kWaitNoReaders));
    assert((previous & kExclusiveHeld) != 0 && "unlock of a mutex not held exclusive");
    wakeRegisteredWaiters(previous & ~(kExclusiveHeld | kDeferredFolded | kWaitNoReaders),
                          kWaitExclusive | kWaitUpgrade | kWaitShared);
  }

  // Shared.
  void lock_shared() {
    WaitForever ctx;
    lockSharedImpl(nullptr, ctx);
  }
  void lock_shared(SharedMutexToken& token) {
    WaitForever ctx;
    lockSharedImpl(&token, ctx);
  }
  bool try_lock_shared() {
    WaitNever ctx;
    return lockSharedImpl(nullptr, ctx);
  }
  bool try_lock_shared(SharedMutexToken& token) {
    WaitNever ctx;
    return lockSharedImpl(&token, ctx);
  }
  void unlock_shared() {
    const auto s = state_.load(std::memory_order_acquire);
    // Holds without a token are interchangeable: this may free the slot of another such reader,
    // whose own release then frees this one's or takes a unit off the count. The total stays
    // right.
    if ((s & (kDeferAllowed | kDeferredFolded)) != 0 && tryUnlockTokenlessSharedDeferred()) return;
    unlockSharedInline();
  }
  // The token is left as it was, so the caller must clear it or not use it again.
  void unlock_shared(SharedMutexToken& token) {
    assert(token.state_ != SharedMutexToken::State::Invalid && "release through an empty token");
    switch (token.state_) {
      case SharedMutexToken::State::DeferredShared:
        // A failed exchange means a writer has moved this hold into the count, so the release is
        // made there.
        if (tryUnlockSharedDeferred(token.slot_)) return;
        unlockSharedInline();
        return;
      case SharedMutexToken::State::LockedShared:
        unlock_shared();
        return;
      default:
        unlockSharedInline();
    }
  }
  // Afterwards the hold is released by unlock_shared() without a token, which searches only for
  // slots with the low bit set. If the exchange fails because a writer folded the slot, the hold
  // is already in the count and needs no change.
  void release_token(SharedMutexToken& token) {
    if (token.state_ != SharedMutexToken::State::DeferredShared) return;
    auto expected = tokenfulSlotValue();
    deferredReader(token.slot_)->compare_exchange_strong(expected, tokenlessSlotValue());
  }
  bool tryUnlockSharedDeferred(std::uint32_t slot) {
    auto expected = tokenfulSlotValue();
    return deferredReader(slot)->compare_exchange_strong(expected, 0);
  }

  // Upgrade.
  void lock_upgrade() {
    WaitForever ctx;
    lockUpgradeImpl(ctx);
  }
  // Readers do not stand in its way, only another exclusive or upgrade owner. Each lost exchange
  // starts a new spin budget.
  bool try_lock_upgrade() {
    for (;;) {
      const auto start = shared_mutex_detail::ticks();
      auto s = state_.load(std::memory_order_acquire);
      while ((s & kSoloMask) != 0) {
        if (shared_mutex_detail::ticks() - start >= kSpinTicks) return false;
        shared_mutex_detail::pause();
        s = state_.load(std::memory_order_acquire);
      }
      if (state_.compare_exchange_strong(s, s | kUpgradeHeld)) return true;
    }
  }
  void unlock_upgrade() {
    const auto previous = state_.fetch_sub(kUpgradeHeld);
    assert((previous & kUpgradeHeld) != 0 && "unlock_upgrade of a mutex not held for upgrade");
    // Sleeping readers are left out because they wait for kExclusiveHeld alone, which an upgrade
    // holder never had set.
    wakeRegisteredWaiters(previous - kUpgradeHeld, kWaitExclusive | kWaitUpgrade);
  }
  void unlock_upgrade_and_lock() {
    auto s = state_.load(std::memory_order_acquire);
    WaitForever ctx;
    // The mask is 0 because the caller owns kUpgradeHeld itself and would otherwise wait for its
    // own flag. The flag is dropped in the same exchange that stakes the exclusive claim, so no
    // other writer can slip in between.
    lockExclusiveImpl(s, 0, ctx);
  }
  void unlock_upgrade_and_lock_shared() {
    // One addition of 0x800 - 0x20 = 0x7E0 adds the shared unit and drops the upgrade flag, so
    // there is no moment at which the caller holds nothing.
    const auto previous = state_.fetch_add(kSharedCountUnit - kUpgradeHeld);
    assert((previous & kUpgradeHeld) != 0);
    wakeRegisteredWaiters(previous + kSharedCountUnit - kUpgradeHeld, kWaitExclusive | kWaitUpgrade);
  }
  void unlock_upgrade_and_lock_shared(SharedMutexToken& token) {
    unlock_upgrade_and_lock_shared();
    token.state_ = SharedMutexToken::State::InlineShared;
  }
  void unlock_and_lock_shared() {
    auto s = state_.load(std::memory_order_acquire);
    // Swaps the exclusive hold for one inline unit and clears the wait flags together: 0x81, held
    // with a reader asleep, becomes 0x800. On success s still has the old flags, which decide the
    // wake-up.
    while (!state_.compare_exchange_strong(
        s, (s & ~(kDeferredFolded | kExclusiveHeld | kWaitAny)) + kSharedCountUnit)) {
    }
    if ((s & (kWaitExclusive | kWaitUpgrade | kWaitShared)) != 0)
      futexWakeAll(kWaitExclusive | kWaitUpgrade | kWaitShared);
  }
  void unlock_and_lock_shared(SharedMutexToken& token) {
    unlock_and_lock_shared();
    token.state_ = SharedMutexToken::State::InlineShared;
  }
  void unlock_and_lock_upgrade() {
    auto s = state_.load(std::memory_order_acquire);
    // Only readers can go on beside an upgrade holder, so only their flag is cleared and only they
    // are woken. Writers and upgraders keep their flags for the later unlock_upgrade.
    while (!state_.compare_exchange_strong(
        s, (s & ~(kDeferredFolded | kExclusiveHeld | kWaitNoReaders | kWaitShared)) + kUpgradeHeld)) {
    }
    if ((s & kWaitShared) != 0) futexWakeAll(kWaitShared);
  }

  bool eligible_for_lock_elision() const noexcept {
    const auto s = state_.load(std::memory_order_acquire);
    // kDeferAllowed counts as a possible hold, since readers may be in the slots. The answer is a
    // snapshot and reserves nothing.
    return (s & (kSharedCountMask | kDeferAllowed | kExclusiveHeld | kUpgradeHeld)) == 0;
  }
  bool eligible_for_lock_upgrade_elision() const noexcept {
    return (state_.load(std::memory_order_acquire) & (kExclusiveHeld | kUpgradeHeld)) == 0;
  }
  bool eligible_for_lock_shared_elision() const noexcept {
    return (state_.load(std::memory_order_acquire) & kExclusiveHeld) == 0;
  }

  // In a forked child only, where the calling thread is the one thread
  // left: forgets the holds and waits of the threads that did not come
  // through the fork (their shared holds, a writer's claim while it waited
  // for them, sleepers' flags) and keeps `sharedHolds` shared holds of the
  // calling thread, which it releases as usual later.
  void resetInForkedChild(std::uint32_t sharedHolds) noexcept {
    const auto n = getMaxDeferredReaders();
    for (std::uint32_t i = 0; i < n; ++i) {
      auto* slot = deferredReader(i);
      // The calling thread's own slots are emptied too. Its holds come back as inline units, and a
      // token that still names a slot finds it empty and releases from the count.
      if (slotValueIsThis(slot->load(std::memory_order_acquire))) slot->store(0, std::memory_order_release);
    }
    state_.store(sharedHolds * kSharedCountUnit, std::memory_order_release);
  }

  // The state word, for diagnostics and tests.
  std::uint32_t stateWord() const noexcept { return state_.load(std::memory_order_acquire); }
  // The active deferred-reader slot count of this machine.
  static std::uint32_t getMaxDeferredReaders() {
    // Zero means not computed yet. The result is a power of two, which the slot search relies on
    // when it masks with n - 1.
    const auto n = maxDeferredReadersCache().load(std::memory_order_relaxed);
    return n != 0 ? n : shared_mutex_detail::getMaxDeferredReadersSlow(maxDeferredReadersCache());
  }
  // The raw value of a deferred-reader slot, for diagnostics and tests.
  static std::uint64_t slotValue(std::uint32_t slot) noexcept {
    return deferredReader(slot)->load(std::memory_order_acquire);
  }
  std::uint64_t tokenfulSlotValue() const noexcept { return reinterpret_cast<std::uintptr_t>(this); }
  // The word's alignment keeps the low address bit free, so it can mark a hold without a token.
  std::uint64_t tokenlessSlotValue() const noexcept { return tokenfulSlotValue() | 1; }

 private:
  // doWait reports true after any wake-up, even one without cause; the loops that call it look at
  // the word again before going on.
  struct WaitForever {
    static constexpr bool canBlock() { return true; }
    static constexpr bool shouldTimeOut() { return false; }
    bool doWait(const Futex& word, std::uint32_t expected, std::uint32_t waitMask) {
      detail::futexWait(&word, expected, waitMask);
      return true;
    }
  };
  // Refuses to sleep, which makes the wait helpers return false and the lock attempt give up.
  struct WaitNever {
    static constexpr bool canBlock() { return false; }
    static constexpr bool shouldTimeOut() { return true; }
    bool doWait(const Futex&, std::uint32_t, std::uint32_t) { return false; }
  };

  // A static of the class template: all mutexes of one instantiation share a table, and other
  // instantiations have their own. 512 slots of 32 bytes make 16384, two slots to a 64-byte line.
  struct alignas(64) SlotTable {
    struct alignas(32) Slot {
      std::atomic<std::uint64_t> value{0};
    };
    Slot slots[kMaxDeferredReaders];
  };
  static_assert(sizeof(typename SlotTable::Slot) == 32 && sizeof(SlotTable) == 16384);

  static SlotTable& deferredReaders() noexcept {
    static SlotTable table;
    return table;
  }
  static std::atomic<std::uint64_t>* deferredReader(std::uint32_t slot) noexcept {
    return &deferredReaders().slots[slot].value;
  }
  static std::atomic<std::uint32_t>& maxDeferredReadersCache() noexcept {
    static std::atomic<std::uint32_t> cache{0};
    return cache;
  }
  // The slot this thread last picked, across all mutexes of this instantiation. It is a hint only,
  // since another reader may occupy the slot by now.
  static std::uint32_t& tlsLastDeferredReaderSlot() noexcept {
    static thread_local std::uint32_t slot = 0;
    return slot;
  }
  static std::uint32_t& tlsLastTokenlessSlot() noexcept {
    static thread_local std::uint32_t slot = 0;
    return slot;
  }
  bool slotValueIsThis(std::uint64_t v) const noexcept { return (v & ~std::uint64_t{1}) == tokenfulSlotValue(); }

  // On true, s is a value of the word in which all goal bits were clear; callers still need an
  // exchange from that s, because the word may change at once.
  template <class Ctx>
  bool waitForZeroBits(std::uint32_t& s, std::uint32_t goal, std::uint32_t waitBit, Ctx& ctx) {
    const auto start = shared_mutex_detail::ticks();
    s = state_.load(std::memory_order_acquire);
    if ((s & goal) == 0) return true;
    for (;;) {
      // The subtraction is unsigned, so a counter that steps back gives a huge difference and
      // merely ends the spin early.
      if (shared_mutex_detail::ticks() - start >= kSpinTicks) break;
      shared_mutex_detail::pause();
      s = state_.load(std::memory_order_acquire);
      if ((s & goal) == 0) return true;
    }
    if (!ctx.canBlock()) return false;
    if (yieldWaitForZeroBits(s, goal)) return true;
    return futexWaitForZeroBits(s, goal, waitBit, ctx);
  }
  bool yieldWaitForZeroBits(std::uint32_t& s, std::uint32_t goal) {
    for (int pass = 0; pass < 3; ++pass) {
      // Three looks at the word, with the processor given up before the first two.
      if (pass < 2) sched_yield();
      s = state_.load(std::memory_order_acquire);
      if ((s & goal) == 0) return true;
    }
    return false;
  }
  template <class Ctx>
  bool futexWaitForZeroBits(std::uint32_t& s, std::uint32_t goal, std::uint32_t waitBit, Ctx& ctx) {
    for (;;) {
      s = state_.load(std::memory_order_acquire);
      if ((s & goal) == 0) return true;
      std::uint32_t after;
      // The first sleeping writer sets kWaitExclusiveOne and a later one adds kWaitExclusiveMany:
      // 0x80 becomes 0x84, then 0x8C. The pair lets a release tell a possible crowd of writers
      // from a single one.
      if (waitBit == kWaitExclusive)
        after = s | ((s & kWaitExclusiveOne) != 0 ? kWaitExclusiveMany : kWaitExclusiveOne);
      else
        after = s | waitBit;
      // The flag must be in the word before the thread sleeps, and the sleep is tied to exactly
      // that value: if a release changes the word in between, the futex wait returns at once and
      // no wake-up is lost.
      if (after != s && !state_.compare_exchange_strong(s, after)) continue;
      if (!ctx.doWait(state_, after, waitBit)) return false;
    }
  }

  void wakeRegisteredWaiters(std::uint32_t& s, std::uint32_t wakeMask) {
    if ((s & wakeMask) != 0) wakeRegisteredWaitersImpl(s, wakeMask);
  }
  void wakeRegisteredWaiters(std::uint32_t&& s, std::uint32_t wakeMask) {
    std::uint32_t copy = s;
    wakeRegisteredWaiters(copy, wakeMask);
  }
  void wakeRegisteredWaitersImpl(std::uint32_t& s, std::uint32_t wakeMask) {
    // With both writer flags set and no other kind asleep, one writer is woken, as only one could
    // win. The flags stay so that the next release finds the rest. If nobody was asleep after all,
    // the code below clears them.
    if ((wakeMask & kWaitExclusive) == kWaitExclusive && (s & wakeMask) == kWaitExclusive) {
      if (detail::futexWake(&state_, 1, kWaitExclusive) > 0) return;
    }
    if ((s & wakeMask) != 0) {
      auto previous = state_.load(std::memory_order_acquire);
      // Cleared before the wake-up, so a thread that goes to sleep afterwards sets its flag anew.
      // The fresh value decides whether to wake, since another release may already have taken the
      // flags.
      while (!state_.compare_exchange_strong(previous, previous & ~wakeMask)) {
      }
      if ((previous & wakeMask) != 0) futexWakeAll(wakeMask);
      s = previous & ~wakeMask;
    }
  }
  void futexWakeAll(std::uint32_t wakeMask) { detail::futexWake(&state_, 0x7FFFFFFF, wakeMask); }

  void unlockSharedInline() {
    const auto previous = state_.fetch_sub(kSharedCountUnit);
    assert(previous >= kSharedCountUnit && "unlock_shared of a mutex not held shared");
    auto after = previous - kSharedCountUnit;
    // Only the last reader out wakes the draining writer: 0x890 minus one unit leaves 0x90, a zero
    // count with kWaitNoReaders set.
    if ((after & kWaitNoReaders) != 0 && (after & kSharedCountMask) == 0)
      wakeRegisteredWaitersImpl(after, kWaitNoReaders);
  }

  bool tryUnlockTokenlessSharedDeferred() {
    const auto n = getMaxDeferredReaders();
    const auto start = tlsLastTokenlessSlot();
    for (std::uint32_t i = 0; i < n; ++i) {
      // Starts at the hint and visits each slot once, because n is a power of two: start 5 with n
      // = 8 gives 5, 4, 7, 6, 1, 0, 3, 2.
      const auto slot = (start ^ i) & (n - 1);
      auto expected = tokenlessSlotValue();
      // The plain load comes first so that slots of other mutexes are passed over without a costly
      // atomic write.
      if (deferredReader(slot)->load(std::memory_order_acquire) == expected &&
          deferredReader(slot)->compare_exchange_strong(expected, 0)) {
        tlsLastTokenlessSlot() = slot;
        return true;
      }
    }
    return false;
  }
  void cleanupTokenlessSharedDeferred() {
    const auto n = getMaxDeferredReaders();
    for (std::uint32_t i = 0; i < n; ++i) {
      auto* slot = deferredReader(i);
      if (slot->load(std::memory_order_acquire) == tokenlessSlotValue()) slot->store(0);
    }
  }

  template <class Ctx>
  bool lockSharedImpl(SharedMutexToken* token, Ctx& ctx) {
    auto s = state_.load(std::memory_order_acquire);
    // The first reader is counted in the word, which is cheaper than finding a slot. An upgrade
    // holder or a draining writer does not stop it.
    if ((s & (kSharedCountMask | kDeferAllowed | kExclusiveHeld)) == 0 &&
        state_.compare_exchange_strong(s, s + kSharedCountUnit)) {
      if (token) token->state_ = SharedMutexToken::State::InlineShared;
      return true;
    }
    return lockSharedImpl(s, token, ctx);
  }

  template <class Ctx>
  bool lockSharedImpl(std::uint32_t& s, SharedMutexToken* token, Ctx& ctx) {
    const auto n = getMaxDeferredReaders();
    const auto stripes = n < 256 ? n : 256;
    for (;;) {
      if ((s & kExclusiveHeld) != 0) {
        if (!waitForZeroBits(s, kExclusiveHeld, kWaitShared, ctx)) return false;
      }
      auto slot = tlsLastDeferredReaderSlot();
      bool inlineCount;
      // A reader defers when deferral is already on or others are counted. Reader priority adds
      // that a draining writer forces inline counting, as turning deferral on again would undo the
      // fold the writer has begun.
      if constexpr (ReaderPriority)
        inlineCount = (s & kDeferAllowed) == 0 && (s < kSharedCountUnit || (s & kExclusiveDraining) != 0);
      else
        inlineCount = s < kSharedCountUnit && (s & kDeferAllowed) == 0;

      if (!inlineCount) {
        // The slot used last is likely still in this CPU's cache. If it is taken, the stripe of
        // the current CPU and its neighbour are tried; best ^ 1 lies in the same 64-byte line.
        bool haveSlot = slot < n && deferredReader(slot)->load(std::memory_order_acquire) == 0;
        if (!haveSlot) {
          const auto best = std::uint32_t(CpuStripeSelector<>::current(stripes));
          for (std::uint32_t c : {best, std::uint32_t(best ^ 1)}) {
            if (c < n && deferredReader(c)->load(std::memory_order_acquire) == 0) {
              slot = c;
              tlsLastDeferredReaderSlot() = c;
              haveSlot = true;
              break;
            }
          }
        }
        if (!haveSlot) {
          s = state_.load(std::memory_order_acquire);
          inlineCount = true;
        } else {
          // The permission must stand before the slot is taken, or a writer would not know to
          // search the table. If the exchange fails, s is reloaded, and the attempt goes on only
          // if another reader has set the flag and no writer holds the mutex.
          if ((s & kDeferAllowed) == 0) {
            if (!state_.compare_exchange_strong(s, s | kDeferAllowed)) {
              if ((s & kDeferAllowed) == 0 || (s & kExclusiveHeld) != 0) continue;
            }
          }
          std::uint64_t zero = 0;
          if (token) {
            if (!deferredReader(slot)->compare_exchange_strong(zero, tokenfulSlotValue())) {
              s = state_.load(std::memory_order_acquire);
              continue;
            }
            // The word is read again after the slot is filled. If deferral is still allowed, a
            // writer that withdraws it later will find the slot in its search, so the hold counts.
            s = state_.load(std::memory_order_acquire);
            if ((s & kDeferAllowed) != 0) {
              token->state_ = SharedMutexToken::State::DeferredShared;
              token->slot_ = std::uint16_t(slot);
              return true;
            }
            auto mine = tokenfulSlotValue();
            // Deferral was withdrawn meanwhile and the writer may have searched past this slot, so
            // the reader backs out. If the slot is already gone, the writer counted it, and the
            // unit is taken off the count instead.
            if (!deferredReader(slot)->compare_exchange_strong(mine, 0)) unlockSharedInline();
            s = state_.load(std::memory_order_acquire);
            continue;
          }
          if (!deferredReader(slot)->compare_exchange_strong(zero, tokenlessSlotValue())) {
            s = state_.load(std::memory_order_acquire);
            continue;
          }
          s = state_.load(std::memory_order_acquire);
          tlsLastTokenlessSlot() = slot;
          if ((s & kDeferAllowed) != 0) return true;
          // The same retreat without a token; any tokenless slot of this mutex will do, as these
          // holds are interchangeable.
          if (!tryUnlockTokenlessSharedDeferred()) unlockSharedInline();
          s = state_.load(std::memory_order_acquire);
          continue;
        }
      }
      assert((s & kSharedCountMask) != kSharedCountMask && "too many inline readers");
      if (state_.compare_exchange_strong(s, s + kSharedCountUnit)) {
        if (token) token->state_ = SharedMutexToken::State::InlineShared;
        return true;
      }
    }
  }

  // s must hold a recent value of the word. preconditionMask names the flags to wait out first:
  // kSoloMask for a new claim, 0 for an upgrade holder.
  template <class Ctx>
  bool lockExclusiveImpl(std::uint32_t& s, std::uint32_t preconditionMask, Ctx& ctx) {
    if ((s & (preconditionMask | kSharedCountMask | kDeferAllowed)) == 0 &&
        state_.compare_exchange_strong(s, (s | kExclusiveHeld) & ~kUpgradeHeld))
      return true;
    std::uint32_t before;
    for (;;) {
      if ((s & preconditionMask) != 0) {
        if (!waitForZeroBits(s, preconditionMask, kWaitExclusive, ctx)) return false;
      }
      std::uint32_t after;
      // With readers present, reader priority claims kExclusiveDraining only: 0xA00 becomes 0x940,
      // and readers may still join the count.
      if constexpr (ReaderPriority) {
        if (s >= kSharedCountUnit || (s & kDeferAllowed) != 0)
          after = (s & ~(kDeferAllowed | kExclusiveDraining | kUpgradeHeld)) | kExclusiveDraining |
                  ((s & kDeferAllowed) != 0 ? kDeferredFolded : 0);
        else
          after = (s & ~kUpgradeHeld) | kExclusiveHeld;
      } else {
        // Here the exclusive flag is set at once, so 0xA00 becomes 0x980 and later readers wait
        // behind this writer.
        after = (s & ~(kDeferAllowed | kExclusiveHeld | kUpgradeHeld)) | kExclusiveHeld |
                ((s & kDeferAllowed) != 0 ? kDeferredFolded : 0);
      }
      before = s;
      if (state_.compare_exchange_strong(s, after)) {
        s = after;
        break;
      }
    }
    // The old value decides, since the exchange has just cleared the flag. Without it the table
    // holds no reader to wait for.
    if ((before & kDeferAllowed) != 0) applyDeferredReaders(s, ctx);
    for (;;) {
      if (s >= kSharedCountUnit && !waitForZeroBits(s, kSharedCountMask, kWaitNoReaders, ctx)) {
        // Give up the claim; readers already folded stay counted inline.
        const auto previous =
            state_.fetch_and(~(kDeferredFolded | kExclusiveHeld | kExclusiveDraining | kWaitNoReaders));
        s = previous & ~(kDeferredFolded | kExclusiveHeld | kExclusiveDraining | kWaitNoReaders);
        wakeRegisteredWaiters(s, kWaitExclusive | kWaitUpgrade | kWaitShared);
        return false;
      }
      if constexpr (!ReaderPriority) {
        return true;
      } else {
        // With reader priority, a claim made when no reader was present already has the exclusive
        // flag. Otherwise draining turns into holding only from a zero count; a reader that gets
        // in first makes the exchange fail, and the wait starts over.
        if ((s & kExclusiveHeld) != 0) return true;
        if (state_.compare_exchange_strong(s, (s & ~kExclusiveDraining) | kExclusiveHeld)) return true;
      }
    }
  }

  template <class Ctx>
  void lockUpgradeImpl(Ctx& ctx) {
    auto s = state_.load(std::memory_order_acquire);
    for (;;) {
      // The result can be ignored because the only context used here waits without limit.
      if ((s & kSoloMask) != 0) waitForZeroBits(s, kSoloMask, kWaitUpgrade, ctx);
      if (state_.compare_exchange_strong(s, s | kUpgradeHeld)) return;
    }
  }

  // Gives deferred readers one spin budget, shared by all slots, to leave by themselves. Slots
  // already passed need no second look: a reader that fills one later sees deferral withdrawn and
  // backs out.
  template <class Ctx>
  void applyDeferredReaders(std::uint32_t& s, Ctx& ctx) {
    const auto n = getMaxDeferredReaders();
    const auto start = shared_mutex_detail::ticks();
    for (std::uint32_t slot = 0; slot < n; ++slot) {
      while (slotValueIsThis(deferredReader(slot)->load(std::memory_order_acquire))) {
        if (shared_mutex_detail::ticks() - start >= kSpinTicks) {
          applyDeferredReaders(s, ctx, slot);
          return;
        }
        shared_mutex_detail::pause();
      }
    }
  }
  template <class Ctx>
  void applyDeferredReaders(std::uint32_t& s, Ctx& ctx, std::uint32_t slot) {
    const auto n = getMaxDeferredReaders();
    // A caller that may not block yields once and then folds whatever is left; others make up to
    // three passes. Folding then lets the writer wait on the count alone instead of on many slots.
    const int passes = ctx.canBlock() ? 3 : 1;
    for (int pass = 0; pass < passes; ++pass) {
      if (!ctx.canBlock() || pass < 2) sched_yield();
      while (slot < n && !slotValueIsThis(deferredReader(slot)->load(std::memory_order_acquire))) ++slot;
      if (slot == n) return;
    }
    // Each reader is counted in the word before its slot is taken: a reader
    // that finds its slot gone releases from the count at once, so the count
    // must already hold it (counting the whole batch after the scan would
    // let such a release take the count below zero meanwhile). A slot that
    // its reader releases first gives its unit back.
    for (; slot < n; ++slot) {
      auto v = deferredReader(slot)->load(std::memory_order_acquire);
      if (!slotValueIsThis(v)) continue;
      s = state_.fetch_add(kSharedCountUnit) + kSharedCountUnit;
      if (!deferredReader(slot)->compare_exchange_strong(v, 0)) s = state_.fetch_sub(kSharedCountUnit) - kSharedCountUnit;
    }
  }

  Futex state_{0};
};

using SharedMutex = SharedMutexImpl<false>;
using SharedMutexReaderPriority = SharedMutexImpl<true>;
using SharedMutexSuppressTSAN = SharedMutexImpl<false, void, std::atomic, shared_mutex_detail::PolicySuppressTSAN>;

}  // namespace drosk

namespace std {

// A shared lock on the library's mutex keeps the reader's token, so a
// deferred reader releases its own slot directly.
template <bool RP, class Tag, template <class> class Atom, class Policy>
class shared_lock<drosk::SharedMutexImpl<RP, Tag, Atom, Policy>> {
 public:
  using mutex_type = drosk::SharedMutexImpl<RP, Tag, Atom, Policy>;

  shared_lock() noexcept = default;
  explicit shared_lock(mutex_type& m) : mutex_(&m) { lock(); }
  shared_lock(mutex_type& m, std::defer_lock_t) noexcept : mutex_(&m) {}
  shared_lock(mutex_type& m, std::try_to_lock_t) : mutex_(&m) { try_lock(); }
  // Adopts a hold the caller already has; nothing is locked here, and the token must belong to m.
  shared_lock(mutex_type& m, drosk::SharedMutexToken token) noexcept : mutex_(&m), token_(token) {}
  // The source loses its token, so only one of the two objects releases the hold.
  shared_lock(shared_lock&& o) noexcept : mutex_(o.mutex_), token_(o.token_) {
    o.mutex_ = nullptr;
    o.token_ = {};
  }
  shared_lock& operator=(shared_lock&& o) noexcept {
    if (this != &o) {
      // The hold this object already has is released before the new one replaces it; an object
      // without a hold skips this.
      if (token_) mutex_->unlock_shared(token_);
      mutex_ = std::exchange(o.mutex_, nullptr);
      token_ = std::exchange(o.token_, {});
    }
    return *this;
  }
  ~shared_lock() {
    if (token_) mutex_->unlock_shared(token_);
  }

  void lock() {
    errorIfNotLockable();
    mutex_->lock_shared(token_);
  }
  bool try_lock() {
    errorIfNotLockable();
    return mutex_->try_lock_shared(token_);
  }
  void unlock() {
    // Unlocking without a hold throws EPERM. After a release the mutex pointer stays, so lock()
    // can be called again.
    if (!token_) drosk::shared_mutex_detail::throwOperationNotPermitted();
    mutex_->unlock_shared(token_);
    token_ = {};
  }
  // The hold is not released, and the token goes with it: a caller who has to release later must
  // copy token() first.
  mutex_type* release() noexcept {
    token_ = {};
    return std::exchange(mutex_, nullptr);
  }
  bool owns_lock() const noexcept { return bool(token_); }
  explicit operator bool() const noexcept { return owns_lock(); }
  mutex_type* mutex() const noexcept { return mutex_; }
  const drosk::SharedMutexToken& token() const noexcept { return token_; }

 private:
  // No mutex gives EPERM, and a hold already in place gives EDEADLK, before the mutex is touched.
  void errorIfNotLockable() const {
    if (!mutex_) drosk::shared_mutex_detail::throwOperationNotPermitted();
    if (token_) drosk::shared_mutex_detail::throwDeadlockWouldOccur();
  }

  mutex_type* mutex_ = nullptr;
  // Its state is also the record of ownership, so a non-empty token means there is exactly one
  // hold to release.
  drosk::SharedMutexToken token_;
};

}  // namespace std
