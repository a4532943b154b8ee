// A one-shot signal between one poster and one waiter on a futex word:
// Idle, PostedEarly (posted before anybody waited), Blocked (a thread
// sleeps on the word), PostedLate (posted while it slept), GaveUp (the
// waiter's deadline passed; a later post changes nothing).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "drosk/synchronization/AsyncTraceHooks.h"
#include "drosk/synchronization/Futex.h"
#include "drosk/synchronization/IdleMemoryReleaser.h"
#include "drosk/synchronization/WaitOptions.h"

namespace drosk {

// Lets one thread sleep until another signals it, with the whole handshake carried by one atomic
// word. The waiting calls check for a post, spin for a while, and only then publish Blocked and
// sleep; post reads the same word to learn whether it must wake a sleeper, so a first post that
// beats the waiter costs no wake. Compare-and-swap settles the races between post, going to sleep
// and timing out. The word keeps its final state until reset, so a baton must be reset before it
// can carry another signal.
template <bool MayBlock = true, template <class> class Atom = std::atomic>
class Baton {
  static_assert(MayBlock, "only the blocking form exists");

 public:
  enum State : std::uint32_t { Idle = 0, PostedEarly = 1, Blocked = 2, PostedLate = 3, GaveUp = 4 };

  Baton() noexcept = default;
  Baton(const Baton&) = delete;
  Baton& operator=(const Baton&) = delete;

  State state() const noexcept { return static_cast<State>(state_.load(std::memory_order_acquire)); }
  bool ready() const noexcept {
    const auto s = state_.load(std::memory_order_acquire);
    return s == PostedEarly || s == PostedLate;
  }
  // Only when nobody waits.
  void reset() noexcept { state_.store(Idle, std::memory_order_relaxed); }

  void post() noexcept {
    std::uint32_t s = state_.load(std::memory_order_acquire);
    if (s == GaveUp) return;
    if (s == Idle) {
      // A failed exchange loads the current state into s. If the waiter went from 0 to 2 after the
      // load above, s becomes 2 and the post goes on to store 3 and wake it; if it has already
      // given up, the post ends here.
      if (state_.compare_exchange_strong(s, PostedEarly, std::memory_order_acq_rel) || s == GaveUp) return;
    }
    state_.store(PostedLate, std::memory_order_release);
    detail::futexWake(&state_, 1);
  }

  void wait(const WaitOptions& opt = WaitOptions()) noexcept {
    if (state_.load(std::memory_order_acquire) == PostedEarly) return;
    tryWaitSlow(std::chrono::steady_clock::time_point::max(), opt);
  }

  bool try_wait() const noexcept { return ready(); }

  template <class Clock, class Duration>
  bool try_wait_until(const std::chrono::time_point<Clock, Duration>& deadline,
                      const WaitOptions& opt = WaitOptions()) noexcept {
    if (ready()) return true;
    return tryWaitSlow(deadline, opt);
  }
  template <class Rep, class Period>
  bool try_wait_for(const std::chrono::duration<Rep, Period>& timeout, const WaitOptions& opt = WaitOptions()) noexcept {
    // The timeout becomes one fixed deadline shared by spinning and sleeping: 50 ms asked for at
    // time 200 ends at 250, however often the sleep is interrupted.
    return try_wait_until(std::chrono::steady_clock::now() + timeout, opt);
  }

  template <class Clock, class Duration>
  bool tryWaitSlow(const std::chrono::time_point<Clock, Duration>& deadline, const WaitOptions& opt) noexcept {
    const auto spin = detail::spin_pause_until(deadline, opt, [&] { return ready(); });
    if (spin == detail::SpinResult::success) return true;
    if (spin == detail::SpinResult::timeout) return false;

    std::uint32_t expected = Idle;
    // A post landing between the spin and this exchange makes it fail, and the wait ends without
    // sleeping.
    if (!state_.compare_exchange_strong(expected, Blocked, std::memory_order_acq_rel)) return true;
    for (;;) {
      FutexResult r;
      if constexpr (std::is_same_v<Clock, std::chrono::steady_clock>) {
        r = detail::IdleMemoryReleaser::futexWaitUntil(
            state_, Blocked, std::chrono::time_point_cast<std::chrono::steady_clock::duration>(deadline), ~0u,
            detail::IdleMemoryReleaser::defaultIdleTimeout.load(), 1024, 0.5);
      } else {
        r = detail::futexWaitUntil(&state_, Blocked, deadline);
      }
      if (r == FutexResult::TIMEDOUT) {
        std::uint32_t blocked = Blocked;
        // A post that raced with the deadline wins.
        if (state_.compare_exchange_strong(blocked, GaveUp, std::memory_order_acq_rel)) return false;
      }
      // A futex wait can return without a post, so only PostedLate ends the loop. This also
      // catches the post that beat the timeout exchange above.
      if (state_.load(std::memory_order_acquire) == PostedLate) return true;
    }
  }

 private:
  Futex state_{Idle};
};

}  // namespace drosk
