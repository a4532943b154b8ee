// Helpers that logging statements call at their sites: the category of a
// source file, per-thread every-N counters and an interval rate limiter.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string_view>

namespace drosk {

// The category name of a source file: generated build paths
// ("bld-out/gen/…/bld-headers/<name>") map to the header's own path; other
// names are returned as given.
std::string_view getLogSiteCategoryNameForFile(std::string_view filename) noexcept;

// This thread's counter for a log site (starting at 0; freed when the
// thread exits).
std::uint64_t& logSiteEveryNThreadEntry(const void* key);

namespace logging {

// Allows maxPerInterval checks per interval; lock-free, shared by any
// number of threads.
class IntervalRateLimiter {
 public:
  using clock = std::chrono::steady_clock;

  constexpr IntervalRateLimiter(std::uint64_t maxPerInterval, clock::duration interval) noexcept
      : maxPerInterval_(maxPerInterval), interval_(interval) {}

  bool check() {
    const auto previous = count_.fetch_add(1, std::memory_order_acq_rel);
    if (previous < maxPerInterval_) return true;
    return checkSlow();
  }

 private:
  bool checkSlow();

  const std::uint64_t maxPerInterval_;
  const clock::duration interval_;
  std::atomic<std::uint64_t> count_{std::numeric_limits<std::uint64_t>::max()};
  std::atomic<clock::rep> timestamp_{std::numeric_limits<clock::rep>::min()};
};

}  // namespace logging
}  // namespace drosk
