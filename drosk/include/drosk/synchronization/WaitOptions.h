// How long a blocking wait spins before it sleeps, and the bounded
// spin-with-pause loop the waits share.
#pragma once

#include <chrono>

#include "drosk/synchronization/SpinLock.h"

namespace drosk {

class WaitOptions {
 public:
  static constexpr std::chrono::nanoseconds kDefaultSpinMax = std::chrono::microseconds(2);

  std::chrono::nanoseconds spin_max() const noexcept { return spinMax_; }
  WaitOptions& spin_max(std::chrono::nanoseconds d) noexcept {
    spinMax_ = d;
    return *this;
  }

 private:
  std::chrono::nanoseconds spinMax_ = kDefaultSpinMax;
};

namespace detail {

enum class SpinResult { success, timeout, advance };

// Checks condition with a pause between checks: success once it holds,
// timeout once deadline passed (at once for the minimum time point),
// advance once spin_max was spent (at once when it is not positive). The
// spin clock restarts if the steady clock goes backwards.
template <class Clock, class Duration, class F>
SpinResult spin_pause_until(const std::chrono::time_point<Clock, Duration>& deadline,
                             const WaitOptions& opt, F condition) {
  if (deadline == std::chrono::time_point<Clock, Duration>::min()) return SpinResult::timeout;
  const auto max = opt.spin_max();
  if (max <= max.zero()) return SpinResult::advance;
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (condition()) return SpinResult::success;
    const auto now = std::chrono::steady_clock::now();
    if (Clock::now() >= deadline) return SpinResult::timeout;
    if (now < start) start = now;
    if (now >= start + max) return SpinResult::advance;
    asm_volatile_pause();
  }
}

}  // namespace detail
}  // namespace drosk
