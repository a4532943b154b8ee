/*
 * Rate limits a log message to about one a second across all threads.
 */
#include <tarn/async/ClientChunkStream.h>

namespace tarn::detail {

bool shouldLogDroppedStreamHeader() noexcept {
  using Clock = std::chrono::steady_clock;
  static std::atomic<Clock::rep> next{0};
  const Clock::rep now = Clock::now().time_since_epoch().count();
  Clock::rep due = next.load(std::memory_order_relaxed);
  if (now < due) return false;
  const Clock::rep later = now + std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count();
  // Threads that read the same due time race here; only the one that stores the later time gets
  // true.
  return next.compare_exchange_strong(due, later, std::memory_order_relaxed);
}

}  // namespace tarn::detail
