// Wait on and wake a 32-bit word: a wait blocks while the word still holds
// the expected value, until a wake of that word with a mask sharing a bit
// with the wait's mask, or a deadline. Waits are served in arrival order.
//
// The waiters park on a process-wide table of 4096 buckets, each a mutex
// and a list of wait nodes living on the waiters' stacks; a wake of a word
// nobody waits for costs a fence and one read.
#pragma once

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>

namespace drosk {

using Futex = std::atomic<std::uint32_t>;

enum class FutexResult {
  VALUE_CHANGED = 0,  // the word no longer held the expected value
  AWOKEN = 1,
  INTERRUPTED = 2,  // kept for callers that switch on it; never returned here
  TIMEDOUT = 3,
};

namespace detail {

// The word type of the library's deterministic schedulers: an atomic word
// that can be waited on like a plain one.
struct SoftFutexAtomic : std::atomic<std::uint32_t> {
  using std::atomic<std::uint32_t>::atomic;
  using std::atomic<std::uint32_t>::operator=;
};

using FutexSystemDeadline = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;
using FutexSteadyDeadline = std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>;

// At most one deadline is given; none waits without limit.
FutexResult futexWaitImpl(const Futex* word, std::uint32_t expected,
                          const FutexSystemDeadline* systemDeadline,
                          const FutexSteadyDeadline* steadyDeadline, std::uint32_t waitMask);
FutexResult futexWaitImpl(const SoftFutexAtomic* word, std::uint32_t expected,
                          const FutexSystemDeadline* systemDeadline,
                          const FutexSteadyDeadline* steadyDeadline, std::uint32_t waitMask);
// Wakes up to count waiters (0 and 1 both wake at most one) of the word
// whose mask meets wakeMask, the earliest first; returns how many.
int futexWakeImpl(const Futex* word, int count, std::uint32_t wakeMask);
int futexWakeImpl(const SoftFutexAtomic* word, int count, std::uint32_t wakeMask);

// The bucket-table key of a word's address.
std::uint64_t futexKey(const void* address) noexcept;

// Waiters currently parked (or about to park) in the bucket of a key.
std::uint64_t futexBucketWaiters(std::uint64_t key) noexcept;

template <class Word>
FutexResult futexWait(const Word* word, std::uint32_t expected, std::uint32_t waitMask = ~0u) {
  return futexWaitImpl(word, expected, nullptr, nullptr, waitMask);
}

template <class Word, class Clock, class Duration>
FutexResult futexWaitUntil(const Word* word, std::uint32_t expected,
                           const std::chrono::time_point<Clock, Duration>& deadline,
                           std::uint32_t waitMask = ~0u) {
  if constexpr (Clock::is_steady) {
    if (deadline == std::chrono::time_point<Clock, Duration>::max())
      return futexWaitImpl(word, expected, nullptr, nullptr, waitMask);
    const auto d = std::chrono::time_point_cast<std::chrono::nanoseconds>(deadline);
    const FutexSteadyDeadline steady(d.time_since_epoch());
    return futexWaitImpl(word, expected, nullptr, &steady, waitMask);
  } else {
    const FutexSystemDeadline system = std::chrono::time_point_cast<std::chrono::microseconds>(
        std::chrono::system_clock::time_point(deadline));
    return futexWaitImpl(word, expected, &system, nullptr, waitMask);
  }
}

template <class Word>
int futexWake(const Word* word, int count = INT_MAX, std::uint32_t wakeMask = ~0u) {
  return futexWakeImpl(word, count, wakeMask);
}

}  // namespace detail
}  // namespace drosk
