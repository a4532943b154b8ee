// Futex waits for threads that may sleep long: after an idle period (5 s by
// default, lengthened per thread by a random fraction so idle threads do
// not wake together) the thread gives back what it caches (its allocator's
// thread caches, unused stack pages) and then waits on. Giving back does
// nothing on this platform, so these are plain waits with an extra wake-up.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "drosk/synchronization/Futex.h"

namespace drosk::detail {

class IdleMemoryReleaser {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // Process-wide; changed by settings at start-up.
  static std::atomic<std::chrono::steady_clock::duration> defaultIdleTimeout;

  static bool isUnmapUnusedStackAvailable() noexcept { return true; }
  static void flushLocalMallocCaches() noexcept {}
  // Whether unmapUnusedStack may be called: never on this platform.
  static bool prepareUnmapUnusedStack() noexcept { return false; }
  static void unmapUnusedStack(std::size_t /*retain*/) noexcept {}

  // timeout × (1 + fraction × r), r in [0, 1) from the thread and the time;
  // unchanged when fraction ≤ 0 or timeout < 1 ns.
  static std::chrono::nanoseconds getVariationTimeout(std::chrono::nanoseconds timeout,
                                                      double fraction);

  // A negative idle timeout skips the idle phase; no deadline
  // (Deadline::max()) waits without limit.
  static FutexResult futexWait(const Futex& word, std::uint32_t expected, std::uint32_t waitMask,
                               std::chrono::nanoseconds idleTimeout, std::size_t stackToRetain,
                               double variationFraction);
  static FutexResult futexWaitUntil(const Futex& word, std::uint32_t expected, Deadline deadline,
                                    std::uint32_t waitMask, std::chrono::nanoseconds idleTimeout,
                                    std::size_t stackToRetain, double variationFraction);
};

}  // namespace drosk::detail
