// A one-byte spin lock for very short critical sections, and the back-off
// it spins with: 4096 pause instructions, then a sleep on every further
// round.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

namespace drosk {
namespace detail {

inline void asm_volatile_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

class Sleeper {
 public:
  static constexpr std::uint32_t kMaxActiveSpin = 4095;
  static constexpr std::chrono::nanoseconds kMinYield{500000};

  Sleeper() noexcept = default;
  explicit Sleeper(std::chrono::nanoseconds d) noexcept : delay_(d) {}

  // One back-off round: a pause while the spin budget lasts, a sleep after.
  void wait() noexcept {
    if (spinCount_ <= kMaxActiveSpin) {
      ++spinCount_;
      asm_volatile_pause();
    } else {
      std::this_thread::sleep_for(delay_);
    }
  }
  std::uint32_t spinCount() const noexcept { return spinCount_; }

 private:
  std::chrono::nanoseconds delay_ = kMinYield;
  std::uint32_t spinCount_ = 0;
};

}  // namespace detail

// Not recursive, not fair. Zero-initialised storage is an unlocked lock.
class TinySpinLock {
 public:
  constexpr TinySpinLock() noexcept = default;
  TinySpinLock(const TinySpinLock&) = delete;
  TinySpinLock& operator=(const TinySpinLock&) = delete;

  bool try_lock() noexcept { return state_.exchange(1, std::memory_order_acquire) == 0; }
  void lock() noexcept {
    if (try_lock()) return;
    detail::Sleeper sleeper;
    do {
      while (state_.load(std::memory_order_relaxed) == 1) sleeper.wait();
    } while (!try_lock());
  }
  void unlock() noexcept { state_.store(0, std::memory_order_release); }

 private:
  std::atomic<std::uint8_t> state_{0};
};

}  // namespace drosk
