// An unbounded, segmented, lock-free queue: producers and consumers take
// tickets, ticket t lives in slot (t × 27) mod 256 of the segment holding
// tickets [minTicket, minTicket + 256). Each slot has its own ready flag,
// so a consumer waits for exactly its producer: it spins 2 µs and then
// sleeps on the flag. The producer of a segment's first slot allocates the
// next segment ahead of need.
//
// Drained segments are reclaimed once no thread can still reach them:
// every operation protects the segment it starts from with a hazard
// pointer and only walks forward from it. Segments are linked hazard
// objects: a segment's link to the next one is an owner of that one, so
// a protected segment keeps every later segment alive, and a retired
// segment is freed once it is unprotected and its predecessor is gone.
//
// Consumers of a queue that may not block spin instead of sleeping. The
// single-producer and single-consumer forms run the general algorithm.
//
// The queue owns what it holds: items still queued are destroyed with it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "drosk/synchronization/HazardPointer.h"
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

  struct Slot {
    SaturatingSemaphore flag;
    alignas(T) unsigned char storage[sizeof(T)];
    T* item() noexcept { return std::launder(reinterpret_cast<T*>(storage)); }
  };

  struct Segment;
  struct SegmentDeleter {
    static inline std::atomic<std::size_t> freed{0};
    void operator()(Segment* s) const noexcept {
      freed.fetch_add(1, std::memory_order_relaxed);
      delete s;
    }
  };
  // Owned by the queue until the head moves past it (then retired), and
  // by its predecessor's link.
  struct alignas(kAlign) Segment : hazard_obj_base_linked<Segment, SegmentDeleter> {
    std::atomic<Segment*> next{nullptr};
    const std::uint64_t minTicket;
    Slot slots[kSegmentSize];
    explicit Segment(std::uint64_t t) noexcept : minTicket(t) {}
    // The link to the next segment never changes once set.
    template <class Push>
    void push_links(Push&& push) {
      push(next.load(std::memory_order_acquire));
    }
  };

 public:
  UnboundedQueue() {
    Segment* first = new Segment(0);
    head_.store(first);
    tail_.store(first);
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
    // Give up the queue's ownership of the segments it still holds; a
    // retired predecessor not yet reclaimed frees the rest with itself.
    for (s = head_.load(); s;) {
      Segment* next = s->next.load();
      s->release_ref();
      s = next;
    }
  }

  template <class... Args>
  void enqueue(Args&&... args) {
    HazardPointer guard = make_hazard_pointer();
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
    HazardPointer guard = make_hazard_pointer();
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
    // The hazard stays published while the head moves: it keeps every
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

  // Segments this queue has handed over for reclamation.
  std::size_t retiredSegments() const noexcept { return retired_.load(std::memory_order_relaxed); }
  // Segments freed so far by all queues of this type: reclamation runs in
  // batches, possibly after the queue that retired them is gone.
  static std::size_t freedSegments() noexcept { return SegmentDeleter::freed.load(std::memory_order_relaxed); }

 private:
  static std::size_t index(std::uint64_t t) noexcept { return (t * kStride) & (kSegmentSize - 1); }

  Segment* allocNextSegment(Segment* s) {
    Segment* fresh = new Segment(s->minTicket + kSegmentSize);
    fresh->acquire_link_safe();  // the link from s, besides the queue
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
    retired_.fetch_add(1, std::memory_order_relaxed);
    s->retire();
  }

  alignas(kAlign) std::atomic<Segment*> head_{nullptr};
  std::atomic<std::uint64_t> consumerTicket_{0};
  alignas(kAlign) std::atomic<Segment*> tail_{nullptr};
  std::atomic<std::uint64_t> producerTicket_{0};
  std::atomic<std::size_t> retired_{0};
};

template <class T, bool MayBlock = true, std::size_t LgSegmentSize = 8, std::size_t LgAlign = 6>
using UMPMCQueue = UnboundedQueue<T, false, false, MayBlock, LgSegmentSize, LgAlign>;
template <class T, bool MayBlock = true, std::size_t LgSegmentSize = 8, std::size_t LgAlign = 6>
using UMPSCQueue = UnboundedQueue<T, false, true, MayBlock, LgSegmentSize, LgAlign>;
template <class T, bool MayBlock = true, std::size_t LgSegmentSize = 8, std::size_t LgAlign = 6>
using USPSCQueue = UnboundedQueue<T, true, true, MayBlock, LgSegmentSize, LgAlign>;

}  // namespace drosk
