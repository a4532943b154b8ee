/*
 * Derives the deferred-reader limit from the CPU count, storing it in the caller's cache, and
 * throws the mutex's two lock errors.
 */
#include "drosk/synchronization/SharedMutex.h"

#include <algorithm>
#include <system_error>

namespace drosk {

namespace shared_mutex_detail {

std::uint32_t maxDeferredReadersFor(std::size_t n) noexcept {
  if (n == 0) return 2;
  // Rounds n up to a power of two, at most 256, then doubles it: 6 CPUs give p = 8 and a limit of
  // 16.
  std::size_t p = 1;
  while (p < n && p < 256) p <<= 1;
  return static_cast<std::uint32_t>(std::min<std::size_t>(2 * p, 512));
}

std::uint32_t getMaxDeferredReadersSlow(std::atomic<std::uint32_t>& cache) {
  const auto v = maxDeferredReadersFor(CpuCacheTopology::system().cpuCount);
  cache.store(v, std::memory_order_relaxed);
  return v;
}

void throwOperationNotPermitted() {
  throw std::system_error(std::make_error_code(std::errc::operation_not_permitted));
}
void throwDeadlockWouldOccur() {
  throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
}

}  // namespace shared_mutex_detail

}  // namespace drosk
