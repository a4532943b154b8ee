/*
 * Waits on a futex in two stages: first for a randomly lengthened idle timeout, then, if that runs
 * out, again up to the caller's deadline after flushing the malloc caches and unmapping unused
 * stack. futexWait is the same path with no deadline. A negative idle timeout skips the first
 * stage and the release.
 */
#include "drosk/synchronization/IdleMemoryReleaser.h"

#include "drosk/system/ThreadId.h"

namespace drosk::detail {

std::atomic<std::chrono::steady_clock::duration> IdleMemoryReleaser::defaultIdleTimeout{
    std::chrono::seconds(5)};

namespace {
std::uint64_t mix64(std::uint64_t k) noexcept {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdull;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ull;
  k ^= k >> 33;
  return k;
}
}  // namespace

std::chrono::nanoseconds IdleMemoryReleaser::getVariationTimeout(std::chrono::nanoseconds timeout,
                                                                 double fraction) {
  if (fraction <= 0 || timeout < std::chrono::nanoseconds(1)) return timeout;
  const auto now = std::chrono::system_clock::now().time_since_epoch().count();
  // Mixing in the thread ID gives threads that read the same clock tick different hashes, so their
  // timeouts spread out.
  const std::uint64_t h = mix64(getCurrentThreadID() ^ mix64(static_cast<std::uint64_t>(now)));
  // The top 53 bits fit a double exactly, so r is in [0, 1) and the timeout never shrinks: 5 s
  // with fraction 0.5 and r = 0.5 becomes 6.25 s.
  const double r = static_cast<double>(h >> 11) * 0x1.0p-53;
  return std::chrono::nanoseconds(
      static_cast<std::int64_t>(static_cast<double>(timeout.count()) * (1 + fraction * r)));
}

FutexResult IdleMemoryReleaser::futexWait(const Futex& word, std::uint32_t expected,
                                          std::uint32_t waitMask,
                                          std::chrono::nanoseconds idleTimeout,
                                          std::size_t stackToRetain, double variationFraction) {
  return futexWaitUntil(word, expected, Deadline::max(), waitMask, idleTimeout, stackToRetain,
                        variationFraction);
}

FutexResult IdleMemoryReleaser::futexWaitUntil(const Futex& word, std::uint32_t expected,
                                               Deadline deadline, std::uint32_t waitMask,
                                               std::chrono::nanoseconds idleTimeout,
                                               std::size_t stackToRetain,
                                               double variationFraction) {
  if (idleTimeout >= idleTimeout.zero()) {
    bool idle = idleTimeout == idleTimeout.zero();
    if (!idle) {
      const auto varied = getVariationTimeout(idleTimeout, variationFraction);
      const auto now = std::chrono::steady_clock::now();
      // With 3 s left and a 5 s idle timeout, nothing is released and one wait runs to the
      // deadline.
      if (varied > varied.zero() && (deadline == Deadline::max() || now + varied < deadline)) {
        const auto r = detail::futexWaitUntil(&word, expected, now + varied, waitMask);
        // A timeout here ends only the idle period, not the caller's deadline, so it must not be
        // returned.
        if (r != FutexResult::TIMEDOUT) return r;
        idle = true;
      }
    }
    if (idle) {
      flushLocalMallocCaches();
      if (prepareUnmapUnusedStack()) unmapUnusedStack(stackToRetain);
    }
  }
  // The futex compares the word with expected again, so a change during the release is not slept
  // through.
  if (deadline == Deadline::max()) return detail::futexWait(&word, expected, waitMask);
  return detail::futexWaitUntil(&word, expected, deadline, waitMask);
}

}  // namespace drosk::detail
