#include "drosk/synchronization/Futex.h"

#include <condition_variable>
#include <mutex>
#include <new>

#include "drosk/system/AtFork.h"

namespace drosk::detail {

namespace {

struct WaitNode {
  std::uint64_t key;
  std::uint64_t lotId;
  WaitNode* next = nullptr;
  WaitNode* prev = nullptr;
  bool signalled = false;
  std::mutex mutex;
  std::condition_variable cond;
  std::uint32_t waitMask;

  WaitNode(std::uint64_t k, std::uint64_t lot, std::uint32_t mask)
      : key(k), lotId(lot), waitMask(mask) {}

  // Called with the bucket locked.
  void wake() {
    std::lock_guard lock(mutex);
    signalled = true;
    cond.notify_one();
  }

  // true when the deadline passed before a wake.
  template <class Clock, class Duration>
  bool wait(const std::chrono::time_point<Clock, Duration>* deadline) {
    std::unique_lock lock(mutex);
    while (!signalled) {
      if (!deadline) {
        cond.wait(lock);
        continue;
      }
      if (Clock::now() >= *deadline) return true;
      cond.wait_until(lock, *deadline);
    }
    return false;
  }
};

struct Bucket {
  std::mutex mutex;
  WaitNode* head = nullptr;
  WaitNode* tail = nullptr;
  std::atomic<std::uint64_t> count{0};

  void push(WaitNode* node) {
    node->prev = tail;
    node->next = nullptr;
    if (tail) tail->next = node;
    else head = node;
    tail = node;
  }

  void erase(WaitNode* node) {
    if (node->prev) node->prev->next = node->next;
    else head = node->next;
    if (node->next) node->next->prev = node->prev;
    else tail = node->prev;
    node->next = node->prev = nullptr;
    count.fetch_sub(1, std::memory_order_relaxed);
  }
};

constexpr std::size_t kBuckets = 4096;

// The table is built before the program runs (constant-initialised: empty
// lists, free mutexes), so no wait or wake ever makes it, whatever lock
// the caller holds: a fork's parent step wakes the waiters of the locks it
// lets go with the fork's lock list held, and must neither allocate nor
// list a lock there.
constinit Bucket gBuckets[kBuckets];

Bucket& bucketFor(std::uint64_t key) noexcept { return gBuckets[key & (kBuckets - 1)]; }

// The table's part of a fork: in the child every waiter is a thread of the
// parent that the child lacks (the forking thread waits for nothing), so
// each bucket starts empty and unlocked there, before any lock is reset or
// released (a release wakes through the table).
void resetBucketsInForkedChild() noexcept {
  for (auto& b : gBuckets) {
    new (&b.mutex) std::mutex();  // the old one may be held by a lost thread; never destroyed
    b.head = b.tail = nullptr;
    b.count.store(0, std::memory_order_relaxed);
  }
}
[[maybe_unused]] const bool gBucketsForkResetInstalled = (setForkChildFoundation(&resetBucketsInForkedChild), true);

// Every wait and wake of this table serves one parking lot.
constexpr std::uint64_t kLotId = 0;
std::uint64_t lotId() noexcept { return kLotId; }

template <class Word>
FutexResult waitImpl(const Word* word, std::uint32_t expected, const FutexSystemDeadline* sys,
                     const FutexSteadyDeadline* steady, std::uint32_t waitMask) {
  const std::uint64_t key = futexKey(word);
  Bucket& bucket = bucketFor(key);
  WaitNode node(key, lotId(), waitMask);
  bucket.count.fetch_add(1, std::memory_order_seq_cst);
  {
    std::unique_lock lock(bucket.mutex);
    if (word->load(std::memory_order_seq_cst) != expected) {
      lock.unlock();
      bucket.count.fetch_sub(1, std::memory_order_relaxed);
      return FutexResult::VALUE_CHANGED;
    }
    bucket.push(&node);
  }
  const bool timedOut = sys ? node.wait(sys) : node.wait(steady);
  if (!timedOut) return FutexResult::AWOKEN;
  std::lock_guard lock(bucket.mutex);
  // A waker may have taken the node between the timeout and this lock.
  if (node.signalled) return FutexResult::AWOKEN;
  bucket.erase(&node);
  return FutexResult::TIMEDOUT;
}

template <class Word>
int wakeImpl(const Word* word, int count, std::uint32_t wakeMask) {
  const std::uint64_t key = futexKey(word);
  Bucket& bucket = bucketFor(key);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (bucket.count.load(std::memory_order_seq_cst) == 0) return 0;
  const std::uint64_t lot = lotId();
  int woken = 0;
  std::lock_guard lock(bucket.mutex);
  for (WaitNode* node = bucket.head; node;) {
    WaitNode* next = node->next;
    if (node->key == key && node->lotId == lot && (node->waitMask & wakeMask) != 0) {
      bucket.erase(node);
      node->wake();  // the node may be gone once this returns
      ++woken;
      if (count < 2) break;
      --count;
    }
    node = next;
  }
  return woken;
}

}  // namespace

std::uint64_t futexKey(const void* address) noexcept {
  std::uint64_t k = reinterpret_cast<std::uintptr_t>(address);
  k = k * 0x1FFFFF - 1;
  k ^= k >> 24;
  k *= 265;
  k ^= k >> 14;
  k *= 21;
  k ^= k >> 28;
  k *= 0x80000001ull;
  return k;
}

std::uint64_t futexBucketWaiters(std::uint64_t key) noexcept {
  return bucketFor(key).count.load(std::memory_order_seq_cst);
}

FutexResult futexWaitImpl(const Futex* word, std::uint32_t expected,
                          const FutexSystemDeadline* systemDeadline,
                          const FutexSteadyDeadline* steadyDeadline, std::uint32_t waitMask) {
  return waitImpl(word, expected, systemDeadline, steadyDeadline, waitMask);
}
FutexResult futexWaitImpl(const SoftFutexAtomic* word, std::uint32_t expected,
                          const FutexSystemDeadline* systemDeadline,
                          const FutexSteadyDeadline* steadyDeadline, std::uint32_t waitMask) {
  return waitImpl(word, expected, systemDeadline, steadyDeadline, waitMask);
}
int futexWakeImpl(const Futex* word, int count, std::uint32_t wakeMask) {
  return wakeImpl(word, count, wakeMask);
}
int futexWakeImpl(const SoftFutexAtomic* word, int count, std::uint32_t wakeMask) {
  return wakeImpl(word, count, wakeMask);
}

}  // namespace drosk::detail
