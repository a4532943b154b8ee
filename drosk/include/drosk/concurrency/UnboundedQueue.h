// An unbounded, segmented, lock-free queue: producers and consumers take
// tickets, ticket t lives in slot (t × 27) mod 256 of the segment holding
// tickets [minTicket, minTicket + 256). Each slot has its own ready flag,
// so a consumer waits for exactly its producer: it spins 2 µs and then
// sleeps on the flag. The producer of a segment's first slot allocates the
// next segment ahead of need.
//
// Drained segments are reclaimed once no thread can still reach them:
// every operation publishes the segment it starts from in one of the
// queue's guard slots, and since threads only walk forward, a retired
// segment is freed only when every published segment comes after it.
//
// Consumers of a queue that may not block spin instead of sleeping. The
// single-producer and single-consumer forms run the general algorithm. At
// most 128 operations are under way at once; more wait for a guard slot.
//
// The queue owns what it holds: items still queued are destroyed with it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "drosk/synchronization/SaturatingSemaphore.h"
#include "drosk/synchronization/SpinLock.h"

namespace drosk {

template <class T, bool SingleProducer, bool SingleConsumer, bool MayBlock,
          std::size_t LgSegmentSize = 8, std::size_t LgAlign = 6>
class UnboundedQueue {
  static_assert(LgSegmentSize >= 1 && LgSegmentSize <= 16);
  static constexpr std::size_t kSegmentSize = std::size_t{1} << LgSegmentSize;
  static constexpr std::size_t kAlign = std::size_t{1} << LgAlign;
  static constexpr std::size_t kStride = 27;
  static constexpr std::size_t kGuards = 128;

  struct Slot {
    SaturatingSemaphore flag;
    alignas(T) unsigned char storage[sizeof(T)];
    T* item() noexcept { return std::launder(reinterpret_cast<T*>(storage)); }
  };

  struct alignas(kAlign) Segment {
    std::atomic<Segment*> next{nullptr};
    const std::uint64_t minTicket;
    Slot slots[kSegmentSize];
    explicit Segment(std::uint64_t t) noexcept : minTicket(t) {}
  };

 public:
  UnboundedQueue() {
    Segment* first = new Segment(0);
    head_.store(first);
    tail_.store(first);
    for (auto& g : guards_) g.store(nullptr, std::memory_order_relaxed);
  }
  UnboundedQueue(const UnboundedQueue&) = delete;
  UnboundedQueue& operator=(const UnboundedQueue&) = delete;

  ~UnboundedQueue() {
    Segment* s = head_.load();
    const std::uint64_t end = producerTicket_.load();
    for (std::uint64_t t = consumerTicket_.load(); t < end; ++t) {
      while (t >= s->minTicket + kSegmentSize) s = s->next.load();
      Slot& slot = s->slots[index(t)];
      if (slot.flag.ready()) slot.item()->~T();
    }
    for (s = head_.load(); s;) {
      Segment* next = s->next.load();
      delete s;
      s = next;
    }
    for (Segment* r : retired_) delete r;
  }

  template <class... Args>
  void enqueue(Args&&... args) {
    Guard guard(*this);
    Segment* s = guard.protect(tail_);
    const std::uint64_t t = producerTicket_.fetch_add(1);
    while (t >= s->minTicket + kSegmentSize) s = getAllocNextSegment(s, t);
    Slot& slot = s->slots[index(t)];
    new (slot.storage) T(std::forward<Args>(args)...);
    slot.flag.post();
    const std::uint64_t offset = t & (kSegmentSize - 1);
    if (offset == kSegmentSize - 1) advanceTailToTicket(s->minTicket + kSegmentSize);
    else if (offset == 0 && !s->next.load()) allocNextSegment(s);
  }

  // Blocks until the item of this consumer's ticket arrives.
  void dequeue(T& out) {
    Guard guard(*this);
    Segment* s = guard.protect(head_);
    const std::uint64_t t = consumerTicket_.fetch_add(1);
    while (t >= s->minTicket + kSegmentSize) s = getAllocNextSegment(s, t);
    Slot& slot = s->slots[index(t)];
    if constexpr (MayBlock) {
      if (!slot.flag.ready()) slot.flag.wait(WaitOptions().spin_max(std::chrono::microseconds(2)));
    } else {
      while (!slot.flag.ready()) detail::asm_volatile_pause();
    }
    out = std::move(*slot.item());
    slot.item()->~T();
    // The guard stays published while the head moves: it keeps every
    // segment this thread may still read from being freed.
    if ((t & (kSegmentSize - 1)) == kSegmentSize - 1) advanceHeadToTicket(s->minTicket + kSegmentSize);
  }
  T dequeue() {
    T out;
    dequeue(out);
    return out;
  }

  // Items enqueued and not yet taken (a snapshot).
  std::int64_t size() const noexcept {
    return static_cast<std::int64_t>(producerTicket_.load() - consumerTicket_.load());
  }
  bool empty() const noexcept { return size() <= 0; }

  // Segments retired and not yet freed, and segments freed so far.
  std::size_t retiredSegments() {
    std::lock_guard lock(retiredMutex_);
    return retired_.size();
  }
  std::size_t freedSegments() const noexcept { return freed_.load(); }

 private:
  static std::size_t index(std::uint64_t t) noexcept { return (t * kStride) & (kSegmentSize - 1); }

  // Publishes the segment an operation starts from.
  class Guard {
   public:
    explicit Guard(UnboundedQueue& q) noexcept : q_(q) {
      auto* claimed = reinterpret_cast<Segment*>(kClaimed);
      for (std::size_t i = hintSlot();; i = (i + 1) % kGuards) {
        Segment* expected = nullptr;
        if (q_.guards_[i].compare_exchange_strong(expected, claimed)) {
          slot_ = &q_.guards_[i];
          return;
        }
        if (i % kGuards == kGuards - 1) std::this_thread::yield();
      }
    }
    ~Guard() { slot_->store(nullptr, std::memory_order_release); }
    Segment* protect(const std::atomic<Segment*>& src) noexcept {
      Segment* s = src.load();
      for (;;) {
        slot_->store(s);
        Segment* again = src.load();
        if (again == s) return s;
        s = again;
      }
    }

   private:
    static std::size_t hintSlot() noexcept {
      static std::atomic<std::size_t> next{0};
      thread_local const std::size_t hint = next.fetch_add(1) % kGuards;
      return hint;
    }
    UnboundedQueue& q_;
    std::atomic<Segment*>* slot_ = nullptr;
  };
  static constexpr std::uintptr_t kClaimed = 1;

  Segment* allocNextSegment(Segment* s) {
    Segment* fresh = new Segment(s->minTicket + kSegmentSize);
    Segment* expected = nullptr;
    if (s->next.compare_exchange_strong(expected, fresh)) return fresh;
    delete fresh;
    return expected;
  }

  Segment* getAllocNextSegment(Segment* s, std::uint64_t t) {
    if (Segment* next = s->next.load()) return next;
    const std::uint64_t nextMin = s->minTicket + kSegmentSize;
    if (t != nextMin) {
      // Another thread is about to allocate it: wait a little for that.
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(t - nextMin);
      while (std::chrono::steady_clock::now() < until) {
        if (Segment* next = s->next.load()) return next;
        detail::asm_volatile_pause();
      }
    }
    return allocNextSegment(s);
  }

  void advanceTailToTicket(std::uint64_t t) {
    Segment* s = tail_.load();
    while (s->minTicket < t) {
      Segment* next = s->next.load();
      if (!next) next = allocNextSegment(s);
      tail_.compare_exchange_strong(s, next);
      s = tail_.load();
    }
  }

  void advanceHeadToTicket(std::uint64_t t) {
    advanceTailToTicket(t);
    Segment* s = head_.load();
    while (s->minTicket < t) {
      Segment* next = s->next.load();
      if (head_.compare_exchange_strong(s, next)) {
        retire(s);
        s = next;
      }
    }
  }

  void retire(Segment* s) {
    std::lock_guard lock(retiredMutex_);
    retired_.push_back(s);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // The oldest published segment: everything before it is unreachable.
    std::uint64_t oldest = UINT64_MAX;
    for (auto& g : guards_) {
      Segment* p = g.load();
      if (p && reinterpret_cast<std::uintptr_t>(p) != kClaimed) oldest = std::min(oldest, p->minTicket);
    }
    std::size_t kept = 0;
    for (Segment* r : retired_) {
      if (r->minTicket < oldest) {
        delete r;
        freed_.fetch_add(1, std::memory_order_relaxed);
      } else {
        retired_[kept++] = r;
      }
    }
    retired_.resize(kept);
  }

  alignas(kAlign) std::atomic<Segment*> head_{nullptr};
  std::atomic<std::uint64_t> consumerTicket_{0};
  alignas(kAlign) std::atomic<Segment*> tail_{nullptr};
  std::atomic<std::uint64_t> producerTicket_{0};
  alignas(kAlign) std::atomic<Segment*> guards_[kGuards];
  std::mutex retiredMutex_;
  std::vector<Segment*> retired_;
  std::atomic<std::size_t> freed_{0};
};

template <class T, bool MayBlock = true, std::size_t LgSegmentSize = 8, std::size_t LgAlign = 6>
using UMPMCQueue = UnboundedQueue<T, false, false, MayBlock, LgSegmentSize, LgAlign>;
template <class T, bool MayBlock = true, std::size_t LgSegmentSize = 8, std::size_t LgAlign = 6>
using UMPSCQueue = UnboundedQueue<T, false, true, MayBlock, LgSegmentSize, LgAlign>;
template <class T, bool MayBlock = true, std::size_t LgSegmentSize = 8, std::size_t LgAlign = 6>
using USPSCQueue = UnboundedQueue<T, true, true, MayBlock, LgSegmentSize, LgAlign>;

}  // namespace drosk
