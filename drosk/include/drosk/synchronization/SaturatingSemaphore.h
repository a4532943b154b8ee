// A one-shot ready flag: post() makes it ready for good (posting again
// changes nothing), waiters return once it is ready. Waiters spin briefly,
// then sleep on the flag's futex; post() wakes sleepers only when one
// announced itself.
#pragma once

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>

#include "drosk/synchronization/Futex.h"
#include "drosk/synchronization/IdleMemoryReleaser.h"
#include "drosk/synchronization/WaitOptions.h"

namespace drosk {

// A waiter reads the word, then spins, and moves it from 0 to 2 only before it sleeps, so a poster
// that finds 0 sets 1 and skips the wake call. A poster that finds 2 sets 1 and wakes the
// sleepers. All of this goes through the one word, and a wait succeeds only after seeing 1 in it.
class SaturatingSemaphore {
 public:
  constexpr SaturatingSemaphore() noexcept = default;

  bool ready() const noexcept { return state_.load(std::memory_order_acquire) == READY; }
  // Overwrites BLOCKED too and wakes nobody, so it is for times when no thread waits.
  void reset() noexcept { state_.store(NOTREADY, std::memory_order_relaxed); }

  void post() noexcept {
    std::uint32_t expected = NOTREADY;
    if (!state_.compare_exchange_strong(expected, READY)) postSlowWaiterMayBlock(expected);
  }

  void wait(const WaitOptions& opt = {}) noexcept {
    if (!ready()) tryWaitSlow(std::chrono::steady_clock::time_point::max(), opt);
  }
  bool try_wait() const noexcept { return ready(); }
  template <class Clock, class Duration>
  bool try_wait_until(const std::chrono::time_point<Clock, Duration>& deadline,
                      const WaitOptions& opt = {}) noexcept {
    // Carries the time left on the caller's clock over to steady_clock: 2 s left there become now
    // + 2 s here.
    return ready() || tryWaitSlow(std::chrono::time_point_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::steady_clock::now() + (deadline - Clock::now())),
                                  opt);
  }
  template <class Rep, class Period>
  bool try_wait_for(const std::chrono::duration<Rep, Period>& d, const WaitOptions& opt = {}) noexcept {
    return ready() || tryWaitSlow(std::chrono::steady_clock::now() + d, opt);
  }

  // The state word: 0 not ready, 1 ready, 2 not ready with sleepers.
  std::uint32_t state() const noexcept { return state_.load(); }

 private:
  enum : std::uint32_t { NOTREADY = 0, READY = 1, BLOCKED = 2 };

  void postSlowWaiterMayBlock(std::uint32_t before) noexcept {
    for (;;) {
      if (before == NOTREADY) {
        if (state_.compare_exchange_strong(before, READY)) return;
        continue;
      }
      // After a full fence the word is read again; if a reset came in between, the loop posts
      // anew.
      if (before == READY) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        before = state_.load();
        if (before == READY) return;
        continue;
      }
      // BLOCKED
      if (state_.compare_exchange_strong(before, READY)) {
        // The word does not count its sleepers, so all of them are woken.
        detail::futexWake(&state_, INT_MAX, ~0u);
        return;
      }
    }
  }

  bool tryWaitSlow(std::chrono::steady_clock::time_point deadline, const WaitOptions& opt) noexcept {
    switch (detail::spin_pause_until(deadline, opt, [this] { return ready(); })) {
      case detail::SpinResult::success:
        return true;
      case detail::SpinResult::timeout:
        return false;
      case detail::SpinResult::advance:
        break;
    }
    std::uint32_t before = state_.load();
    // A failed exchange reloads before, so the loop also ends once another waiter has set BLOCKED
    // or a post has set READY.
    while (before == NOTREADY) {
      if (state_.compare_exchange_weak(before, BLOCKED)) break;
    }
    if (before == READY) return true;
    for (;;) {
      // An idle timeout of 5 s with fraction 0.5 gives an idle phase from 5 s to just under 7.5 s.
      const auto r = detail::IdleMemoryReleaser::futexWaitUntil(
          state_, BLOCKED, deadline, ~0u,
          std::chrono::duration_cast<std::chrono::nanoseconds>(
              detail::IdleMemoryReleaser::defaultIdleTimeout.load(std::memory_order_relaxed)),
          1024, 0.5);
      // Looked at before the result, so a post that coincides with the timeout still counts as
      // success.
      if (ready()) return true;
      if (r == FutexResult::TIMEDOUT) return false;
    }
  }

  Futex state_{NOTREADY};
};

}  // namespace drosk
